/*
 * Converts controller reports between their 12 wire bytes and the struct, field by field, so
 * struct padding plays no part; the two functions are inverses and must keep the same offsets.
 */
#include "peripherals/gamepad.hpp"

#include <utility>

#include "core/bytes.hpp"

namespace veilcast {

XusbReport parse_xusb_report(const std::array<std::uint8_t, kXusbReportSize>& bytes) {
    const std::uint8_t* p = bytes.data();
    XusbReport report;
    report.buttons = load_u16le(p);
    report.left_trigger = p[2];
    report.right_trigger = p[3];
    // The cast reinterprets the bits as two's complement: bytes 00 80 load as 0x8000 and become
    // −32768.
    report.thumb_lx = static_cast<std::int16_t>(load_u16le(p + 4));
    report.thumb_ly = static_cast<std::int16_t>(load_u16le(p + 6));
    report.thumb_rx = static_cast<std::int16_t>(load_u16le(p + 8));
    report.thumb_ry = static_cast<std::int16_t>(load_u16le(p + 10));
    return report;
}

std::array<std::uint8_t, kXusbReportSize> xusb_report_bytes(const XusbReport& report) {
    std::array<std::uint8_t, kXusbReportSize> bytes{};
    std::uint8_t* p = bytes.data();
    store_u16le(p, report.buttons);
    p[2] = report.left_trigger;
    p[3] = report.right_trigger;
    // Going through unsigned keeps the bit pattern, so −1 is stored as FF FF and parses back to
    // −1.
    store_u16le(p + 4, static_cast<std::uint16_t>(report.thumb_lx));
    store_u16le(p + 6, static_cast<std::uint16_t>(report.thumb_ly));
    store_u16le(p + 8, static_cast<std::uint16_t>(report.thumb_rx));
    store_u16le(p + 10, static_cast<std::uint16_t>(report.thumb_ry));
    return bytes;
}

}  // namespace veilcast
