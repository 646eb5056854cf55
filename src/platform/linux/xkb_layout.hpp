// The keyboard layout that the Wayland injectors type with: xkbcommon's default keymap (the
// XKB_DEFAULT_* variables, else its built-in defaults), its text for a virtual keyboard, and
// the key that carries a keysym, as an evdev code (the xkb keycode less 8).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/error.hpp"

struct xkb_context;
struct xkb_keymap;

namespace veilcast {

class XkbLayout {
public:
    static Result<XkbLayout> create_default();
    ~XkbLayout();
    XkbLayout(XkbLayout&& other) noexcept;
    XkbLayout& operator=(XkbLayout&&) = delete;
    XkbLayout(const XkbLayout&) = delete;

    // The compiled keymap, for an xkb state that follows the keys pressed on it.
    xkb_keymap* keymap() const { return keymap_; }

    // The keymap in the xkb text format, as wl_keyboard and zwp_virtual_keyboard_v1 take it.
    const std::string& text() const { return text_; }
    // The evdev code of the key that types `keysym` at its first level, or, when `any_level`,
    // at any level (the key of the lowest level first, then the lowest code); 0 when no key has it.
    std::uint32_t evdev_code(std::uint32_t keysym, bool any_level) const;
    // The key of a virtual-key code (whatever level its keysym is on); 0 when it has none here.
    std::uint32_t key_for_vk(std::uint16_t vk, bool extended) const;

private:
    struct Key {
        std::uint32_t evdev = 0;
        std::uint32_t level = 0;
    };
    XkbLayout() = default;

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::string text_;
    std::unordered_map<std::uint32_t, Key> keys_;  // keysym: its key
};

}  // namespace veilcast
