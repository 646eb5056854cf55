// The virtual-controller manager against the fake bus: the request layouts, opening with its
// retry pace and driver-missing flag, plugging, report submission, rumble and unplugging.
#include "peripherals/gamepad_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_gamepad_bus.hpp"
#include "peripherals/gamepad_probe.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::BusRequest;
using test::FakeGamepadBus;

// Records the RUMBLE messages the manager sends, from its rumble thread.
class RumbleRecorder {
public:
    // The returned function keeps a pointer to this recorder, so the recorder must outlive the
    // manager that holds it. The fixture ensures this by declaring `rumble` before `manager`.
    RumbleSender sender() {
        return [this](const RumbleMessage& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
            changed_.notify_all();
        };
    }
    // The messages once there are at least `count` of them (or after 5 s).
    std::vector<RumbleMessage> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before the first wait, so messages that arrived before the call
        // count too. On a timeout the shorter list is returned, and the caller's comparison then
        // prints what did arrive.
        changed_.wait_for(lock, 5s, [&] { return messages_.size() >= count; });
        return messages_;
    }
    std::vector<RumbleMessage> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RumbleMessage> messages_;
};

// Polls for a condition of another thread (5 s at most).
template <class F>
bool eventually(F&& condition) {
    // For state that has no condition variable to wait on, such as the fake's counters, which
    // change on the manager's rumble thread.
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One more look after the last sleep, so a change that happened during it still counts.
    return condition();
}

// Only the buttons and the left stick's X vary between calls, so two reports are equal exactly
// when those two arguments are. The fixed values cover both ends of the 16-bit range and a small
// negative number, which makes sign and byte-order mistakes visible.
XusbReport report_with(std::uint16_t buttons, std::int16_t lx) {
    XusbReport report;
    report.buttons = buttons;
    report.left_trigger = 7;
    report.right_trigger = 250;
    report.thumb_lx = lx;
    report.thumb_ly = -32768;
    report.thumb_rx = 32767;
    report.thumb_ry = -2;
    return report;
}

Bytes bytes_of(std::initializer_list<std::uint8_t> values) { return Bytes(values); }
// Turns a request built as a fixed-size array into the type in which the fake records its input,
// so the two can be compared.
template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& array) {
    return Bytes(array.begin(), array.end());
}

// The order of the members matters. The data directory is redirected before the manager exists, so
// its log lands in `dir`, and the manager comes after the bus, flag and recorder it is built from,
// so it is destroyed before them.
class GamepadManagerTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    std::shared_ptr<FakeGamepadBus> bus = FakeGamepadBus::create();
    std::shared_ptr<std::atomic<bool>> driver_missing = std::make_shared<std::atomic<bool>>(false);
    RumbleRecorder rumble;
    std::unique_ptr<GamepadManager> manager =
        std::make_unique<GamepadManager>(bus->driver(), driver_missing, rumble.sender());
    // The time is an argument of set_pad, so the tests step over the 5 s retry interval without
    // sleeping. An hour past the epoch keeps t0 much further than that interval from a default
    // Instant.
    const Instant t0 = Instant{} + 1h;

    // The manager goes first so that its own unplugging and closing are covered by the two checks:
    // no fault recorded by the fake and no device left open.
    void TearDown() override {
        manager.reset();
        EXPECT_EQ(bus->faults(), std::vector<std::string>{});
        EXPECT_EQ(bus->devices_alive(), 0);
    }

    std::string log() { return test::read_text(dir.file("veilcast.log")); }
    // Counts occurrences in the whole log file, which lets a test prove that a line was written
    // once and not repeated. It returns 0 when the text is absent.
    int log_count(const std::string& text) {
        const std::string all = log();
        int count = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
};

TEST(GamepadRequests, LayoutsAreTheDriversBytes) {
    const XusbReport report = report_with(0x1234, -300);
    // Multi-byte fields are little-endian two's complement: 0x1234 gives 34 12, -300 is 0xFED4 and
    // gives D4 FE, -32768 gives 00 80, 32767 gives FF 7F and -2 gives FE FF. The triggers are
    // single bytes between the buttons and the sticks.
    EXPECT_EQ(xusb_report_bytes(report),
              (std::array<std::uint8_t, 12>{0x34, 0x12, 7, 250, 0xD4, 0xFE, 0x00, 0x80, 0xFF, 0x7F, 0xFE, 0xFF}));
    EXPECT_EQ(parse_xusb_report(xusb_report_bytes(report)), report);

    const auto as_bytes = [](const auto& array) { return Bytes(array.begin(), array.end()); };
    // The requests checked here open with their own length as a 32-bit little-endian number, 8 in
    // this case, followed by the version or serial.
    EXPECT_EQ(as_bytes(check_version_request()), bytes_of({8, 0, 0, 0, 1, 0, 0, 0}));
    // The four different bytes of the serial show its byte order. The last four bytes are 0x045E
    // and 0x028E, the same vendor and product that the uinput device reports.
    EXPECT_EQ(as_bytes(plugin_request(0x0A0B0C0D)),
              bytes_of({16, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}));
    EXPECT_EQ(as_bytes(unplug_request(3)), bytes_of({8, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(as_bytes(wait_ready_request(16)), bytes_of({8, 0, 0, 0, 16, 0, 0, 0}));
    // The length is 4 for the size, 4 for the serial and 12 for the report, which makes 20.
    EXPECT_EQ(as_bytes(submit_report_request(2, report)),
              bytes_of({20, 0, 0, 0, 2, 0, 0, 0, 0x34, 0x12, 7, 250, 0xD4, 0xFE, 0x00, 0x80, 0xFF, 0x7F, 0xFE, 0xFF}));
    EXPECT_EQ(as_bytes(notification_request(5)), bytes_of({12, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
    // The motor values are read from offsets 8 and 9, right after the size and serial. The 1 that
    // follows them must not show up in the result.
    EXPECT_EQ(notification_rumble({12, 0, 0, 0, 5, 0, 0, 0, 200, 17, 1, 0}), (Rumble{200, 17}));
}

TEST_F(GamepadManagerTest, FirstStatePlugsThenOnlyChangedReportsAreSubmitted) {
    const XusbReport first = report_with(kXusbA, 100);
    manager->set_pad(0, true, first, t0);
    EXPECT_TRUE(manager->plugged());
    EXPECT_FALSE(driver_missing->load());
    const auto requests = bus->requests();
    // Fatal, because the checks below index the list up to 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].code, kIoctlCheckVersion);
    EXPECT_EQ(requests[1].code, kIoctlPluginTarget);
    // The search for a free serial starts at 1, and the report further down has to carry the
    // serial that was accepted.
    EXPECT_EQ(requests[1].input, to_bytes(plugin_request(1)));
    EXPECT_EQ(requests[2].code, kIoctlWaitDeviceReady);
    EXPECT_EQ(requests[3].code, kIoctlXusbSubmitReport);
    EXPECT_EQ(requests[3].input, to_bytes(submit_report_request(1, first)));
    EXPECT_NE(log().find("gamepad: ViGEmBus driver ready"), std::string::npos);
    EXPECT_NE(log().find("gamepad 1 plugged (virtual Xbox 360 controller #1)"), std::string::npos);

    // The same report again is not submitted; a change is.
    manager->set_pad(0, true, first, t0 + 8ms);
    EXPECT_EQ(bus->requests().size(), 4u);
    manager->set_pad(0, true, report_with(kXusbA | kXusbB, 100), t0 + 16ms);
    EXPECT_EQ(bus->requests().size(), 5u);

    // The rumble thread waits on a notification for the plugged serial.
    EXPECT_TRUE(eventually([&] { return bus->notifications_pending() == 1; }));

    // A disconnected state unplugs; the bus stays open and the next state replugs.
    manager->set_pad(0, false, XusbReport{}, t0 + 24ms);
    // Unplugging removes the controller but keeps the device open, so a headset that reconnects
    // its pad does not have to go through another opening.
    EXPECT_FALSE(manager->plugged());
    EXPECT_TRUE(manager->bus_open());
    EXPECT_EQ(bus->request_codes().back(), kIoctlUnplugTarget);
    EXPECT_TRUE(bus->plugged_serials().empty());
    // Checked without polling: the rumble thread's wait must already be over when set_pad returns.
    EXPECT_EQ(bus->notifications_pending(), 0);
    EXPECT_EQ(log_count("gamepad 1 unplugged"), 1);

    manager->set_pad(0, true, XusbReport{}, t0 + 32ms);
    EXPECT_TRUE(manager->plugged());
    // Still the single search from t0. The replug comes 32 ms after it, well inside the retry
    // interval, and works because the bus was never closed.
    EXPECT_EQ(bus->find_calls(), 1);
    // Right after plugging, the all-zero report equals the last one: nothing is submitted.
    EXPECT_EQ(bus->request_codes().back(), kIoctlWaitDeviceReady);
}

TEST_F(GamepadManagerTest, OtherPadIndexesChangeNothing) {
    // A connected and a disconnected state are both tried. Neither may even look for the driver,
    // since pad 0 is the one that is handled.
    manager->set_pad(1, true, report_with(kXusbA, 1), t0);
    manager->set_pad(3, false, XusbReport{}, t0);
    EXPECT_EQ(bus->find_calls(), 0);
    EXPECT_FALSE(manager->plugged());
    EXPECT_FALSE(driver_missing->load());
}

TEST_F(GamepadManagerTest, SerialsHeldByOtherProgramsAreSkipped) {
    // Serials 1 to 3 are refused in turn and 4 is the first one accepted. The fake lists just the
    // manager's own serial as plugged, not the occupied ones.
    bus->occupy_serials({1, 2, 3});
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    EXPECT_EQ(bus->plugged_serials(), (std::set<std::uint32_t>{4}));
    EXPECT_NE(log().find("gamepad 1 plugged (virtual Xbox 360 controller #4)"), std::string::npos);
    EXPECT_EQ(bus->requests().back().input, to_bytes(submit_report_request(4, report_with(kXusbA, 1))));
}

TEST_F(GamepadManagerTest, AllSixteenSerialsRefusedIsRetriedOnTheNextState) {
    std::set<std::uint32_t> all;
    for (std::uint32_t serial = 1; serial <= 16; ++serial) all.insert(serial);
    bus->occupy_serials(all);
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    EXPECT_FALSE(manager->plugged());
    // One version check and sixteen refused plug-ins. No ready wait and no report may follow when
    // there is no controller to address.
    EXPECT_EQ(bus->requests().size(), 1u + 16u);
    EXPECT_EQ(log_count("gamepad: could not plug a virtual controller"), 1);

    bus->occupy_serials({});
    // A retry 8 ms later succeeds, so running out of serials is not subject to the 5 s pause that
    // follows a failed opening.
    manager->set_pad(0, true, report_with(kXusbA, 1), t0 + 8ms);
    EXPECT_TRUE(manager->plugged());
    EXPECT_EQ(bus->plugged_serials(), (std::set<std::uint32_t>{1}));
}

// One way for the opening to fail. `arrange` is a plain function pointer, so the lambdas given for
// it cannot capture anything, and `logged` is the text expected after the prefix that the failures
// share.
struct OpenFailure {
    const char* name;
    void (*arrange)(FakeGamepadBus&);
    std::string logged;
};

class GamepadOpenFailures : public GamepadManagerTest, public ::testing::WithParamInterface<OpenFailure> {};

// Runs once for every failure listed below. The steps are the same for each: raise the flag, log
// once, hold back the retries, then recover.
TEST_P(GamepadOpenFailures, RaiseDriverMissingLogOnceAndRetryEveryFiveSeconds) {
    GetParam().arrange(*bus);
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    EXPECT_TRUE(driver_missing->load());
    EXPECT_FALSE(manager->bus_open());
    EXPECT_EQ(bus->devices_alive(), 0);  // a refused version check releases the device
    EXPECT_EQ(log_count("gamepad: headset sends a gamepad but " + GetParam().logged), 1) << log();

    // Within 5 s nothing is tried; after them it is, without a second log line.
    manager->set_pad(0, true, report_with(kXusbA, 2), t0 + 5s);
    EXPECT_EQ(bus->find_calls(), 1);
    manager->set_pad(0, true, report_with(kXusbA, 3), t0 + 5s + 1ms);
    EXPECT_EQ(bus->find_calls(), 2);
    EXPECT_EQ(log_count("gamepad: headset sends a gamepad but"), 1);

    // The driver installed meanwhile is picked up at the next attempt.
    bus->set_present(true);
    // Together with set_present this clears each of the arranged failures, so the same recovery
    // code serves every parameter.
    bus->fail_open(std::nullopt);
    bus->refuse_version(std::nullopt);
    // The second attempt was made at t0 + 5 s + 1 ms and restarted the interval, so 10 s + 2 ms is
    // the first whole millisecond at which a third one is allowed.
    manager->set_pad(0, true, report_with(kXusbA, 4), t0 + 10s + 2ms);
    EXPECT_TRUE(manager->plugged());
    EXPECT_FALSE(driver_missing->load());
    EXPECT_EQ(log_count("gamepad: ViGEmBus driver ready"), 1);
}

// The last argument names the cases by their `name` field. gtest accepts no spaces or punctuation
// there, so new cases need plain names too.
INSTANTIATE_TEST_SUITE_P(
    Steps, GamepadOpenFailures,
    ::testing::Values(
        OpenFailure{"NoBus", [](FakeGamepadBus& bus) { bus.set_present(false); }, "ViGEmBus driver not installed"},
        OpenFailure{"OpenRefused",
                    [](FakeGamepadBus& bus) {
                        bus.fail_open(BusOpenError{BusOpenError::Step::OpenFile, "Access is denied. (Win32 error 5)"});
                    },
                    std::string("cannot open the ViGEmBus device ") + FakeGamepadBus::kPath +
                        ": Access is denied. (Win32 error 5)"},
        OpenFailure{"NoEvent",
                    [](FakeGamepadBus& bus) {
                        // The expected line for this step is a fixed text, so the detail "x" is
                        // not part of what is looked for.
                        bus.fail_open(BusOpenError{BusOpenError::Step::Event, "x"});
                    },
                    "CreateEvent failed"},
        OpenFailure{"VersionRefused",
                    [](FakeGamepadBus& bus) { bus.refuse_version("Not supported. (Win32 error 50)"); },
                    "ViGEmBus refused the version check: Not supported. (Win32 error 50)"}),
    [](const ::testing::TestParamInfo<OpenFailure>& param) { return std::string(param.param.name); });

TEST_F(GamepadManagerTest, RefusedReportUnplugsAndClosesTheBusUntilTheNextState) {
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    ASSERT_TRUE(manager->plugged());
    // Set after the controller is plugged, so the refusal hits a running session and not the first
    // report.
    bus->refuse_submit("The device is not connected. (Win32 error 1167)");
    // The stick value has to differ from the last report; an unchanged one would not be submitted
    // and would never meet the refusal.
    manager->set_pad(0, true, report_with(kXusbA, 2), t0 + 8ms);
    EXPECT_FALSE(manager->plugged());
    EXPECT_FALSE(manager->bus_open());
    EXPECT_EQ(bus->devices_alive(), 0);
    EXPECT_TRUE(bus->plugged_serials().empty());  // the unplug request went out before closing

    // Reopening keeps the pace of every opening: 5 s after the last attempt.
    bus->refuse_submit(std::nullopt);
    // The pace counts from the opening at t0, not from the closing at t0 + 8 ms. Hence 5 s is too
    // early, while 5 s + 1 ms is enough although the bus has been closed for just 4.993 s.
    manager->set_pad(0, true, report_with(kXusbA, 3), t0 + 5s);
    EXPECT_FALSE(manager->bus_open());
    manager->set_pad(0, true, report_with(kXusbA, 3), t0 + 5s + 1ms);
    EXPECT_TRUE(manager->plugged());
    EXPECT_EQ(bus->find_calls(), 2);
    EXPECT_EQ(bus->request_codes().back(), kIoctlXusbSubmitReport);
}

// The manager runs on the receive thread: every request it sends there is waited for a limited
// time (the fake counts a request waited for without a limit as a fault), and a bus that leaves
// one unanswered is closed at once and opened again only after the retry interval.
TEST_F(GamepadManagerTest, EveryRequestOfTheReceiveThreadIsWaitedForALimitedTime) {
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    manager->set_pad(0, false, XusbReport{}, t0 + 8ms);
    // The rumble thread's notification request does not appear in this list; the fake counts those
    // separately.
    const auto requests = bus->requests();
    ASSERT_EQ(requests.size(), 5u);  // version, plug, ready, report, unplug
    for (const BusRequest& request : requests) {
        EXPECT_EQ(request.limit, std::optional<Duration>(kBusRequestLimit)) << request.code;
    }
}

// Silence is treated more strictly than a refusal: a refused serial leads to the next one, but an
// unanswered plug-in ends the attempt. Otherwise sixteen limits of 250 ms could hold up the
// receive thread for 4 s.
TEST_F(GamepadManagerTest, AnUnansweredRequestClosesTheBusUntilTheRetryInterval) {
    struct Case {
        const char* name;
        std::uint32_t unanswered;
        std::size_t requests;  // sent by the state that met the silence
    };
    const Case cases[] = {
        {"plug-in", kIoctlPluginTarget, 2},     // version, one plug-in: not 16 waits in a row
        {"report", kIoctlXusbSubmitReport, 5},  // version, plug, ready, report, unplug
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus and manager per round give fresh counters and no earlier attempt, so both
        // rounds can start at t0. The flag and the log file carry over.
        bus = FakeGamepadBus::create();
        manager = std::make_unique<GamepadManager>(bus->driver(), driver_missing, rumble.sender());
        bus->leave_unanswered({c.unanswered});
        manager->set_pad(0, true, report_with(kXusbA, 1), t0);
        EXPECT_FALSE(manager->plugged());
        EXPECT_FALSE(manager->bus_open());
        EXPECT_EQ(bus->devices_alive(), 0);
        EXPECT_EQ(bus->requests().size(), c.requests);
        // Checked in the loop because TearDown looks at the last round's bus alone.
        EXPECT_EQ(bus->faults(), std::vector<std::string>{});
        // At least one, not exactly one: the second round finds the first round's line in the same
        // log.
        EXPECT_GE(log_count("gamepad: ViGEmBus did not answer a request (no answer within 250 ms); closed, "
                            "tried again in 5 s"),
                  1);

        // The bus would answer again from here on, so the state at 5 s is held back by the
        // interval and nothing else.
        bus->leave_unanswered({});
        manager->set_pad(0, true, report_with(kXusbA, 2), t0 + 5s);
        EXPECT_FALSE(manager->bus_open());  // within the interval: not even looked for
        EXPECT_EQ(bus->find_calls(), 1);
        manager->set_pad(0, true, report_with(kXusbA, 2), t0 + 5s + 1ms);
        EXPECT_TRUE(manager->plugged());
        // Ends this round's manager while `bus` still names the fake it was using. TearDown's
        // later reset then finds nothing to destroy.
        manager.reset();
    }
}

TEST_F(GamepadManagerTest, AnUnansweredVersionCheckCountsAsAMissingDriver) {
    // Silence at the very first request is reported like the other failed openings, with the flag
    // raised and the same log prefix, and not with the line used for a bus that falls silent
    // later.
    bus->leave_unanswered({kIoctlCheckVersion});
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    EXPECT_TRUE(driver_missing->load());
    EXPECT_FALSE(manager->bus_open());
    EXPECT_EQ(log_count("gamepad: headset sends a gamepad but ViGEmBus did not answer the version check: "
                        "no answer within 250 ms"),
              1);
}

TEST_F(GamepadManagerTest, RumbleChangesReachTheHeadsetAndUnplugStopsTheMotors) {
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    bus->complete_rumble(200, 100);
    EXPECT_EQ(rumble.wait_for(1), (std::vector<RumbleMessage>{{0, 200, 100}}));
    // The same motors again are not sent; a stop is.
    bus->complete_rumble(200, 100);
    bus->complete_rumble(0, 0);
    // The list is compared as a whole, so a repeated (200, 100) would show up as the second entry.
    EXPECT_EQ(rumble.wait_for(2), (std::vector<RumbleMessage>{{0, 200, 100}, {0, 0, 0}}));
    // Starts the motors again so that the unplug below finds them running and has something to
    // stop.
    bus->complete_rumble(50, 60);
    EXPECT_EQ(rumble.wait_for(3).back(), (RumbleMessage{0, 50, 60}));
    // The first wait and one more after each of the four completions make five, so the unchanged
    // values were also followed by a new wait. Polled because the thread asks again after passing
    // a message on.
    EXPECT_TRUE(eventually([&] { return bus->notifications_sent() == 5; }));

    // Unplugging while the motors run ends the thread with a final stop.
    manager->unplug_all();
    // Read without waiting: unplug_all must have ended the rumble thread and delivered the final
    // stop before it returns.
    EXPECT_EQ(rumble.messages(), (std::vector<RumbleMessage>{{0, 200, 100}, {0, 0, 0}, {0, 50, 60}, {0, 0, 0}}));
    EXPECT_EQ(bus->notifications_pending(), 0);
}

TEST_F(GamepadManagerTest, CancelledWaitIsRetriedWhileThePadStaysPlugged) {
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    // The wait is started by another thread and must be pending before there is anything to
    // cancel.
    ASSERT_TRUE(eventually([&] { return bus->notifications_pending() == 1; }));
    // A cancel that is not the manager's (the pad stays plugged) aborts the wait: asked again.
    bus->cancel_pending();
    EXPECT_TRUE(eventually([&] { return bus->notifications_sent() == 2 && bus->notifications_pending() == 1; }));
    // An aborted wait carries no motor values and must not be passed on as rumble.
    EXPECT_TRUE(rumble.messages().empty());
}

TEST_F(GamepadManagerTest, DestructionUnplugsAndReleasesTheBus) {
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    // The fixture still holds the bus, so what the destructor sent can be inspected afterwards.
    manager.reset();
    EXPECT_EQ(bus->request_codes().back(), kIoctlUnplugTarget);
    EXPECT_TRUE(bus->plugged_serials().empty());
    EXPECT_EQ(bus->devices_alive(), 0);
}

TEST_F(GamepadManagerTest, NoRumbleEventStillPlugsTheController) {
    // Without a channel there can be no rumble, but input matters more: the controller is plugged
    // anyway, and unplugging it has to work with no wait to end.
    bus->fail_channels("Not enough memory resources. (Win32 error 8)");
    manager->set_pad(0, true, report_with(kXusbA, 1), t0);
    EXPECT_TRUE(manager->plugged());
    EXPECT_EQ(log_count("gamepad: no rumble for this controller: Not enough memory resources. (Win32 error 8)"), 1);
    manager->unplug_all();
    EXPECT_FALSE(manager->plugged());
}

TEST(GamepadTestMode, StatesHoldAAndTurnTheLeftStick) {
    const auto at_zero = parse_xusb_report(gamepad_test_state(0s).report);
    // The stick starts at full deflection to the right: cos(0) * 20000 is 20000 and sin(0) is 0.
    EXPECT_EQ(at_zero, (XusbReport{kXusbA, 0, 0, 20000, 0, 0, 0}));
    const auto later = parse_xusb_report(gamepad_test_state(std::chrono::milliseconds(500)).report);
    // Half a second corresponds to an angle of 1.5, so the stick turns at 3 radians per second.
    // The cast drops the fraction, here and in the expected values.
    EXPECT_EQ(later.thumb_lx, static_cast<std::int16_t>(std::cos(1.5) * 20000.0));  // 1414
    EXPECT_EQ(later.thumb_ly, static_cast<std::int16_t>(std::sin(1.5) * 20000.0));  // 19949
    EXPECT_EQ(gamepad_test_state(1s).flags, kGamepadConnected);
}

TEST(GamepadTestMode, CountsRumbleAndFailsWithoutAController) {
    test::TempDir dir;
    test::ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    auto bus = FakeGamepadBus::create();
    auto missing = std::make_shared<std::atomic<bool>>(false);
    // Builds a new manager for each run on the shared fake bus. It captures by reference, which is
    // fine as both runs end within this test.
    const auto make = [&](RumbleSender send) {
        return std::unique_ptr<VirtualGamepads>(std::make_unique<GamepadManager>(bus->driver(), missing, send));
    };
    // Plays the part of a game that sets the motors. It waits for the pending notification first,
    // so the controller is plugged by the time the rumble is delivered.
    std::thread game([&] {
        eventually([&] { return bus->notifications_pending() == 1; });
        bus->complete_rumble(30, 40);
    });
    const auto summary = run_gamepad_test(make, GamepadTestTiming{300ms, 8ms});
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would terminate the whole program.
    game.join();
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // The game's (30, 40) and the final stop at the unplug.
    EXPECT_EQ(*summary, "virtual Xbox 360 controller plugged, 5 s of input, unplugged (2 rumble events)");
    // A loose lower bound, as the number of reports sent in 300 ms depends on the scheduling of
    // the machine.
    EXPECT_GT(bus->requests().size(), 10u);
    EXPECT_TRUE(bus->plugged_serials().empty());

    // With the driver gone the run must end with an error rather than a summary. The detail is
    // left to the log, so the message is the same for a missing driver and a refused controller.
    bus->set_present(false);
    const auto refused = run_gamepad_test(make, GamepadTestTiming{300ms, 8ms});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "driver missing or virtual controller refused (see log)");
}

}  // namespace
}  // namespace veilcast
