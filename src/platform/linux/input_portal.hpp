// Input injection through the desktop portal's remote-desktop session (GNOME, KDE Plasma): the
// pointer as NotifyPointerMotionAbsolute on the captured stream in stream coordinates, buttons
// as NotifyPointerButton with evdev codes, the wheel as NotifyPointerAxisDiscrete in whole
// notches and NotifyPointerAxis for finer steps, keys as NotifyKeyboardKeycode with the evdev
// code of xkbcommon's default layout, typed characters as NotifyKeyboardKeysym. The calls go on
// the session's own connection (the portal takes input only from the session's owner) without
// waiting for their answers, in order; the first one is answered, so that a refusal shows once
// in the log.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "peripherals/input.hpp"
#include "video/capture.hpp"

namespace veilcast {

struct PortalInputTarget {
    GDBusConnection* connection = nullptr;  // the session's (a reference is taken)
    std::string session_handle;
    std::uint32_t node_id = 0;      // the stream the pointer moves on
    std::uint32_t devices = 0;      // granted: kDeviceKeyboard, kDevicePointer
    std::int32_t stream_width = 0;  // the stream's size as the portal reports it (0: the picture's)
    std::int32_t stream_height = 0;
    DesktopRect place;  // the captured screen
    std::uint32_t picture_width = 0;
    std::uint32_t picture_height = 0;
};

// An error when the desktop granted neither keyboard nor pointer, or the keymap cannot be made.
Result<std::unique_ptr<InputInjector>> open_portal_injector(const PortalInputTarget& target);

}  // namespace veilcast
