/*
 * Builds the byte buffers sent to the virtual gamepad bus and reads the motor levels out of a
 * completed notification. The builders share one helper, so the total size sits at offset 0 and
 * the serial (or interface version) at offset 4; longer requests fill in their own fields from
 * offset 8.
 */
#include "peripherals/gamepad_bus.hpp"

namespace veilcast {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> sized_request(std::uint32_t serial) {
    // Bytes that no builder writes stay 0; for N = 16 the size field becomes 10 00 00 00.
    std::array<std::uint8_t, N> out{};
    store_u32le(out.data(), static_cast<std::uint32_t>(N));
    store_u32le(out.data() + 4, serial);
    return out;
}

}  // namespace

std::array<std::uint8_t, 8> check_version_request() { return sized_request<8>(kBusInterfaceVersion); }

std::array<std::uint8_t, 16> plugin_request(std::uint32_t serial) {
    auto out = sized_request<16>(serial);
    store_u32le(out.data() + 8, kTargetXbox360Wired);
    store_u16le(out.data() + 12, kXbox360VendorId);
    store_u16le(out.data() + 14, kXbox360ProductId);
    return out;
}

std::array<std::uint8_t, 8> unplug_request(std::uint32_t serial) { return sized_request<8>(serial); }

std::array<std::uint8_t, 8> wait_ready_request(std::uint32_t serial) { return sized_request<8>(serial); }

std::array<std::uint8_t, 20> submit_report_request(std::uint32_t serial, const XusbReport& report) {
    auto out = sized_request<20>(serial);
    const auto bytes = xusb_report_bytes(report);
    // Size and serial take 8 of the 20 bytes, so the report may fill at most 12.
    for (std::size_t i = 0; i < bytes.size(); ++i) out[8 + i] = bytes[i];
    return out;
}

std::array<std::uint8_t, 12> notification_request(std::uint32_t serial) { return sized_request<12>(serial); }

Rumble notification_rumble(const std::array<std::uint8_t, 12>& completed) { return Rumble{completed[8], completed[9]}; }

}  // namespace veilcast
