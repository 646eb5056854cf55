// The SendInput injector on the real desktop (under Wine: a virtual display).
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peripherals/input.hpp"

namespace veilcast {
namespace {

// Sends input through the real injector and reads the effect back from Windows: the cursor
// position, the monitor rectangles and the keyboard layout. Moves are tested at two levels, first
// as raw records and then as messages decoded by `InputState`, which shares the same injector. A
// failed creation is recorded here and gives null, so each test asserts on the pointer before
// using it.
std::unique_ptr<InputInjector> injector_or_fail() {
    auto injector = create_input_injector();
    if (!injector) {
        ADD_FAILURE() << injector.error().message;
        return nullptr;
    }
    return std::move(injector).value();
}

BOOL CALLBACK add_monitor(HMONITOR, HDC, LPRECT rect, LPARAM data) {
    reinterpret_cast<std::vector<RECT>*>(data)->push_back(*rect);
    // TRUE asks for the next monitor; FALSE would end the enumeration early and make
    // EnumDisplayMonitors fail.
    return TRUE;
}

RECT primary_monitor() {
    MONITORINFO info{};
    // GetMonitorInfoW needs the size set beforehand. The point (0, 0) lies on the primary monitor,
    // whose corner is the origin of the desktop's coordinates.
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcMonitor;
}

// The offset of an absolute coordinate's pixel from the virtual screen's origin.
LONG pixel_of(std::int32_t n, std::int32_t size) {
    // The product is taken in 64 bits, as 65535 times a width above 32768 overflows 32. With a
    // width of 1920, 32768 gives 960 and 65535 gives 1919, the last pixel.
    return static_cast<LONG>(static_cast<std::int64_t>(n) * size / 65536);
}

POINT cursor() {
    POINT at{};
    EXPECT_TRUE(GetCursorPos(&at));
    return at;
}

TEST(SendInputInjector, VirtualScreenSpansEveryMonitor) {
    const auto injector = injector_or_fail();
    ASSERT_NE(injector, nullptr);
    std::vector<RECT> monitors;
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&monitors)));
    ASSERT_FALSE(monitors.empty());
    RECT all = monitors.front();
    // The union can start left of or above zero, when a monitor sits on that side of the primary
    // one.
    for (const RECT& m : monitors) UnionRect(&all, &all, &m);

    const VirtualScreen screen = injector->virtual_screen();
    EXPECT_EQ(screen.x, all.left);
    EXPECT_EQ(screen.y, all.top);
    EXPECT_EQ(screen.width, all.right - all.left);
    EXPECT_EQ(screen.height, all.bottom - all.top);
    EXPECT_GT(screen.width, 1);
    EXPECT_GT(screen.height, 1);
}

TEST(SendInputInjector, ScanCodesOfTheKeyboardLayout) {
    const auto injector = injector_or_fail();
    ASSERT_NE(injector, nullptr);
    const std::uint16_t a = injector->scan_code(0x41);
    EXPECT_NE(a, 0);
    EXPECT_NE(injector->scan_code(0x42), a) << "each letter has its own key";
    EXPECT_EQ(injector->scan_code(0), 0);
}

TEST(SendInputInjector, AbsoluteMovesLandOnTheirPixel) {
    const auto injector = injector_or_fail();
    ASSERT_NE(injector, nullptr);
    const VirtualScreen screen = injector->virtual_screen();
    const POINT before = cursor();

    // Raw records: the system reads an absolute coordinate as x = floor(dx * width / 65536).
    for (const std::int32_t n : {0, 12345, 32768, 65535}) {
        SCOPED_TRACE(n);
        const InputRecord move =
            InputRecord::mouse_event(n, 65535 - n, 0, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk);
        injector->inject(std::span<const InputRecord>(&move, 1));
        const POINT at = cursor();
        EXPECT_EQ(at.x, screen.x + pixel_of(n, screen.width));
        EXPECT_EQ(at.y, screen.y + pixel_of(65535 - n, screen.height));
    }

    // Through the input state: the streamed monitor's corners are its corner pixels.
    const RECT primary = primary_monitor();
    InputState state(*injector, MonitorRect{primary.left, primary.top, primary.right, primary.bottom});
    struct Case {
        std::uint16_t x, y;
        LONG pixel_x, pixel_y;
    };
    const std::vector<Case> cases = {
        {0, 0, primary.left, primary.top},
        {65535, 65535, primary.right - 1, primary.bottom - 1},
        {65535, 0, primary.right - 1, primary.top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        std::uint8_t message[19] = {};
        message[0] = static_cast<std::uint8_t>(c.x);
        message[1] = static_cast<std::uint8_t>(c.x >> 8);
        message[2] = static_cast<std::uint8_t>(c.y);
        message[3] = static_cast<std::uint8_t>(c.y >> 8);
        message[4] = 0x01;  // position valid
        EXPECT_FALSE(state.on_input(ByteView(message, sizeof(message))).has_value());
        const POINT at = cursor();
        EXPECT_EQ(at.x, c.pixel_x);
        EXPECT_EQ(at.y, c.pixel_y);
    }

    SetCursorPos(before.x, before.y);
}

}  // namespace
}  // namespace veilcast
