/*
 * Compiles the default keymap once and inverts it into a table from keysym to key, which the
 * lookups then only read. A virtual-key code is first turned into a keysym and then goes through
 * the same table. The object owns one reference to the context and one to the keymap, and a move
 * hands both over.
 */
#include "platform/linux/xkb_layout.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/linux/keysyms.hpp"

namespace veilcast {

namespace {

// xkb keycodes are evdev codes plus 8.
constexpr std::uint32_t kEvdevOffset = 8;

}  // namespace

// Either pointer can be null here: after a move, or when create_default returns early and drops a
// half-built layout.
XkbLayout::~XkbLayout() {
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
}

// The source is left with null pointers, so its destructor does not release the references a
// second time.
XkbLayout::XkbLayout(XkbLayout&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      keymap_(std::exchange(other.keymap_, nullptr)),
      text_(std::move(other.text_)),
      keys_(std::move(other.keys_)) {}

Result<XkbLayout> XkbLayout::create_default() {
    XkbLayout layout;
    layout.context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!layout.context_) return make_error("cannot start libxkbcommon");
    layout.keymap_ = xkb_keymap_new_from_names(layout.context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!layout.keymap_) return make_error("cannot compile the default xkb keymap (is xkb-data installed?)");
    xkb_keymap* keymap = layout.keymap_;
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return make_error("cannot write the default xkb keymap");
    layout.text_ = text;
    // The library allocates this text with malloc and leaves it to the caller, so it is freed once
    // copied.
    std::free(text);

    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
    // Starting no lower than 8 keeps the unsigned subtraction below from wrapping; keycode 38
    // becomes evdev 30. Only the first layout (index 0) of each key is read.
    for (xkb_keycode_t code = std::max<xkb_keycode_t>(min, kEvdevOffset); code <= max; ++code) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
            for (int i = 0; i < count; ++i) {
                const Key key{code - kEvdevOffset, level};
                auto [it, added] = layout.keys_.try_emplace(syms[i], key);
                // Codes rise through the loop, so on equal levels the lower code stays. A keysym
                // met at code 20 level 1 and then at code 50 level 0 ends as evdev 42; code 60 at
                // level 0 no longer changes it.
                if (!added && level < it->second.level) it->second = key;
            }
        }
    }
    return layout;
}

// The table holds the lowest level found for a keysym, so a stored level above 0 means that no key
// types it at the first level.
std::uint32_t XkbLayout::evdev_code(std::uint32_t keysym, bool any_level) const {
    if (keysym == kNoSymbol) return 0;
    const auto it = keys_.find(keysym);
    if (it == keys_.end() || (!any_level && it->second.level != 0)) return 0;
    return it->second.evdev;
}

std::uint32_t XkbLayout::key_for_vk(std::uint16_t vk, bool extended) const {
    return evdev_code(keysym_for_vk(vk, extended), true);
}

}  // namespace veilcast
