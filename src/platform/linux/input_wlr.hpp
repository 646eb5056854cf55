// Input injection on wlroots compositors (sway and its kin): one virtual pointer
// (zwlr_virtual_pointer_v1) and one virtual keyboard (zwp_virtual_keyboard_v1) on the seat, on a
// Wayland connection of their own, made when the injector is made and destroyed with it. The
// pointer is bound to the captured output where the compositor offers that (version 2), so
// absolute positions land on that output; else it spans the whole layout. The keyboard types
// with xkbcommon's default layout, handed to the compositor through a memfd, and sends the
// modifiers that its keys leave held (the compositor does not derive them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "peripherals/input.hpp"
#include "video/capture.hpp"

namespace veilcast {

struct WlrInputTarget {
    std::string output_name;          // the captured output; empty: found by its place in the layout
    DesktopRect place;                // the captured output in the layout
    std::uint32_t picture_width = 0;  // the captured picture, in pixels
    std::uint32_t picture_height = 0;
};

// On the Wayland display of WAYLAND_DISPLAY; an error when the compositor offers no seat, no
// virtual pointer or no virtual keyboard, or the keymap cannot be made.
Result<std::unique_ptr<InputInjector>> open_wlr_injector(const WlrInputTarget& target);

}  // namespace veilcast
