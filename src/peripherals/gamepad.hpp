// Virtual Xbox 360 controllers for the headset's gamepad: the controller report as it travels
// from the headset, the virtual-controller interface the receive loop feeds (one controller,
// pad index 0), and the platform's factory: the virtual bus driver on Windows, uinput on Linux.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/peripheral_sinks.hpp"

namespace veilcast {

// The Xbox 360 controller state, exactly the bus driver's 12-byte report (little-endian).
struct XusbReport {
    std::uint16_t buttons = 0;  // XInput button bits
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t thumb_lx = 0;
    std::int16_t thumb_ly = 0;
    std::int16_t thumb_rx = 0;
    std::int16_t thumb_ry = 0;
    bool operator==(const XusbReport&) const = default;
};
inline constexpr std::size_t kXusbReportSize = 12;

XusbReport parse_xusb_report(const std::array<std::uint8_t, kXusbReportSize>& bytes);
std::array<std::uint8_t, kXusbReportSize> xusb_report_bytes(const XusbReport& report);

// XInput button bits.
inline constexpr std::uint16_t kXusbDpadUp = 0x0001;
inline constexpr std::uint16_t kXusbDpadDown = 0x0002;
inline constexpr std::uint16_t kXusbDpadLeft = 0x0004;
inline constexpr std::uint16_t kXusbDpadRight = 0x0008;
inline constexpr std::uint16_t kXusbStart = 0x0010;
inline constexpr std::uint16_t kXusbBack = 0x0020;
inline constexpr std::uint16_t kXusbLeftThumb = 0x0040;
inline constexpr std::uint16_t kXusbRightThumb = 0x0080;
inline constexpr std::uint16_t kXusbLeftShoulder = 0x0100;
inline constexpr std::uint16_t kXusbRightShoulder = 0x0200;
inline constexpr std::uint16_t kXusbGuide = 0x0400;
inline constexpr std::uint16_t kXusbA = 0x1000;
inline constexpr std::uint16_t kXusbB = 0x2000;
inline constexpr std::uint16_t kXusbX = 0x4000;
inline constexpr std::uint16_t kXusbY = 0x8000;

// The virtual controllers of one host endpoint. GamepadSink's calls come from the "rx" thread
// (or the gamepad test's thread); rumble leaves through the RumbleSender from a "rumble" thread.
class VirtualGamepads : public GamepadSink {
public:
    // Whether a virtual controller is plugged now.
    virtual bool plugged() const = 0;
};

// The platform's virtual controllers. `driver_missing` is raised while gamepad states arrive
// that cannot reach a virtual controller (the tray offers the driver then).
std::unique_ptr<VirtualGamepads> make_virtual_gamepads(RumbleSender send_rumble,
                                                       std::shared_ptr<std::atomic<bool>> driver_missing);

// Whether the platform's virtual controllers can be created at all (the bus driver is present).
bool driver_installed();

}  // namespace veilcast
