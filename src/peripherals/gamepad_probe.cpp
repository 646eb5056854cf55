/*
 * Drives a virtual controller with generated input for a fixed time and reports how many rumble
 * events came back. Each pass computes a state from the elapsed time, hands it to the controllers
 * and checks that one is still plugged. The controllers are destroyed before the event count is
 * read.
 */
#include "peripherals/gamepad_probe.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "core/console.hpp"
#include "core/format.hpp"

namespace veilcast {

namespace {

// Clamped before the cast, because converting an out-of-range double to a 16-bit integer is
// undefined.
std::int16_t stick_value(double value) { return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0)); }

}  // namespace

GamepadMessage gamepad_test_state(Duration elapsed) {
    const double t = std::chrono::duration<double>(elapsed).count();
    XusbReport report;
    report.buttons = kXusbA;
    // The stick turns at 3 radians per second, a full circle in about 2.1 s: (20000, 0) at the
    // start and (0, 20000) after about 0.52 s.
    report.thumb_lx = stick_value(std::cos(3.0 * t) * 20000.0);
    report.thumb_ly = stick_value(std::sin(3.0 * t) * 20000.0);
    GamepadMessage message;
    message.index = 0;
    message.flags = kGamepadConnected;
    message.report = xusb_report_bytes(report);
    return message;
}

Result<std::string> run_gamepad_test(const VirtualGamepadsFactory& make, GamepadTestTiming timing) {
    // The rumble thread prints and counts; the counter outlives the controllers it counts for.
    auto rumble_events = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::unique_ptr<VirtualGamepads> gamepads = make([rumble_events](const RumbleMessage& rumble) {
        rumble_events->fetch_add(1);
        write_stdout(format("rumble: large {} small {}\n", rumble.large_motor, rumble.small_motor));
    });
    const Instant start = Clock::now();
    for (Instant next = start;; next += timing.interval) {
        const Instant now = Clock::now();
        if (now - start >= timing.length) break;
        gamepads->on_gamepad(gamepad_test_state(now - start));
        if (!gamepads->plugged()) return make_error("driver missing or virtual controller refused (see log)");
        // Sleeping to a deadline rather than for a duration keeps time spent in a pass from adding
        // up: with 8 ms steps, a pass that takes 3 ms sleeps 5.
        std::this_thread::sleep_until(next + timing.interval);
    }
    gamepads->unplug_all();
    gamepads.reset();  // joins the rumble thread: every event is counted
    return format("virtual Xbox 360 controller plugged, 5 s of input, unplugged ({} rumble events)",
                  rumble_events->load());
}

}  // namespace veilcast
