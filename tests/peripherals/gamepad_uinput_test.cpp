// The uinput controller against a fake descriptor layer (these machines have no /dev/uinput):
// the device set-up sequence, the mapping of reports to evdev events, force-feedback uploads
// and plays turned into RUMBLE, and the failures.
#include "platform/linux/gamepad_uinput.hpp"

#include <linux/uinput.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

using Event = std::tuple<int, int, int>;  // type, code, value

// Reduces events to what the tests compare. input_event also holds a timestamp and has no equality
// operator of its own.
std::vector<Event> triples(const std::vector<input_event>& events) {
    std::vector<Event> out;
    for (const input_event& event : events) out.emplace_back(event.type, event.code, event.value);
    return out;
}

// Plays the kernel's side of /dev/uinput. The test thread drives set-up and writes while the
// rumble side reads events, so the calls and queue helpers take the mutex. Failures are returned
// as negative errno values, not through errno.
class FakeUinput final : public UinputCalls {
public:
    static constexpr int kFd = 7;

    int open_device() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++opens;
        return open_result;
    }
    int ioctl_value(int fd, unsigned long request, int value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(fd, kFd);
        // Recorded before the result is chosen, so a request that is made to fail still appears in
        // the list.
        value_calls.emplace_back(request, value);
        return request == failing_request ? -EINVAL : 0;
    }
    int ioctl_pointer(int fd, unsigned long request, void* argument) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(fd, kFd);
        // The argument points to the caller's own structure, so its content is copied here for the
        // test to examine after the call.
        if (request == UI_ABS_SETUP) {
            abs_setups.push_back(*static_cast<uinput_abs_setup*>(argument));
        } else if (request == UI_DEV_SETUP) {
            device_setup = *static_cast<uinput_setup*>(argument);
        } else if (request == UI_BEGIN_FF_UPLOAD) {
            // The upload event carries a request number and nothing more. The reader passes it
            // back in, and the effect stored under it is filled in, as the kernel does. An unknown
            // number makes at() throw.
            auto* upload = static_cast<uinput_ff_upload*>(argument);
            upload->effect = uploads.at(upload->request_id);
        } else if (request == UI_END_FF_UPLOAD) {
            const auto* upload = static_cast<uinput_ff_upload*>(argument);
            // The device's verdict on the effect, 0 or a negative errno, which a real kernel would
            // hand to the program that uploaded it.
            upload_answers[upload->request_id] = upload->retval;
        } else if (request == UI_BEGIN_FF_ERASE) {
            auto* erase = static_cast<uinput_ff_erase*>(argument);
            erase->effect_id = erasures.at(erase->request_id);
        } else if (request == UI_END_FF_ERASE) {
            ++erase_answers;
        } else {
            ADD_FAILURE() << "unexpected request " << request;
        }
        // Upload and erase requests are left out, since they come while the device is in use and
        // would blur the order of the set-up.
        if (request == UI_ABS_SETUP || request == UI_DEV_SETUP) pointer_order.push_back(request);
        return request == failing_request ? -EINVAL : 0;
    }
    long write_events(int fd, const input_event* events, std::size_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(fd, kFd);
        // Each call is kept as its own batch, so the tests can tell one write of several events
        // from several writes.
        writes.emplace_back(events, events + count);
        // Unless a test sets a result, the whole batch counts as written, expressed in bytes as
        // write() does.
        return write_result ? *write_result : static_cast<long>(count * sizeof(input_event));
    }
    long read_event(int, input_event& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty queue gives 0 and leaves `event` untouched; otherwise the oldest event is
        // handed over and its size returned.
        if (incoming.empty()) return 0;
        event = incoming.front();
        incoming.pop_front();
        return sizeof(event);
    }
    int wait_readable(int, int timeout_ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns early when an event is pushed and otherwise after the timeout, with 1 or 0 in
        // the manner of poll().
        arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !incoming.empty(); });
        return incoming.empty() ? 0 : 1;
    }
    void close_device(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(fd, kFd);
        ++closes;
    }

    // What the kernel would hand the device: an upload, an erasure, a play or stop.
    void upload(std::uint32_t request, ff_effect effect) {
        std::lock_guard<std::mutex> lock(mutex_);
        uploads[request] = effect;
        push(EV_UINPUT, UI_FF_UPLOAD, static_cast<int>(request));
    }
    void erase(std::uint32_t request, std::uint32_t effect_id) {
        std::lock_guard<std::mutex> lock(mutex_);
        erasures[request] = effect_id;
        push(EV_UINPUT, UI_FF_ERASE, static_cast<int>(request));
    }
    void play(int effect_id, int value) {
        std::lock_guard<std::mutex> lock(mutex_);
        push(EV_FF, effect_id, value);
    }
    // Returns a copy made under the lock, since the answers are written while the device's events
    // are being handled.
    std::map<std::uint32_t, std::int32_t> answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return upload_answers;
    }

    // Set to a negative errno to make opening the device fail.
    int open_result = kFd;
    // The request to refuse with EINVAL. The 0 matches none of the uinput requests used here, so
    // nothing fails by default.
    unsigned long failing_request = 0;
    // Empty means that writes succeed in full; a negative errno makes them fail.
    std::optional<long> write_result;
    int opens = 0;
    int closes = 0;
    std::vector<std::pair<unsigned long, int>> value_calls;
    std::vector<uinput_abs_setup> abs_setups;
    std::vector<unsigned long> pointer_order;
    uinput_setup device_setup{};
    std::vector<std::vector<input_event>> writes;

private:
    // Expects the caller to hold the mutex, which is not recursive, so locking it again here would
    // deadlock.
    void push(int type, int code, int value) {
        input_event event{};
        event.type = static_cast<std::uint16_t>(type);
        event.code = static_cast<std::uint16_t>(code);
        event.value = value;
        incoming.push_back(event);
        arrived_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<input_event> incoming;
    std::map<std::uint32_t, ff_effect> uploads;
    std::map<std::uint32_t, std::int32_t> upload_answers;
    std::map<std::uint32_t, std::uint32_t> erasures;
    int erase_answers = 0;
};

class RumbleLog {
public:
    // The function refers to this object, which therefore has to outlive the controllers it is
    // given to.
    RumbleSender sender() {
        return [this](const RumbleMessage& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
            changed_.notify_all();
        };
    }
    std::vector<RumbleMessage> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Messages already stored satisfy the predicate at once. After 5 s without enough of them
        // the list is returned as it is, so a failure shows as a wrong comparison and not as a
        // hang.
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

// The id is the slot under which later plays and erasures name the effect. Magnitudes use the full
// 16 bits, while a rumble message carries their upper byte.
ff_effect rumble_effect(std::int16_t id, std::uint16_t strong, std::uint16_t weak) {
    ff_effect effect{};
    effect.type = FF_RUMBLE;
    effect.id = id;
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    return effect;
}

// The controllers are declared after the fake, the flags and the recorder, so they are destroyed
// first. That matters most for open_failure_logged: an atomic cannot be copied, so they refer to
// the fixture's own.
class UinputGamepadTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    std::shared_ptr<FakeUinput> fake = std::make_shared<FakeUinput>();
    std::shared_ptr<std::atomic<bool>> driver_missing = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> open_failure_logged{false};
    RumbleLog rumble;
    std::unique_ptr<UinputGamepads> gamepads =
        std::make_unique<UinputGamepads>(fake, driver_missing, rumble.sender(), open_failure_logged);
    const Instant t0 = Instant{} + 1h;

    std::string log() { return test::read_text(dir.file("veilcast.log")); }
};

TEST(UinputMapping, ReportsBecomeTheXbox360EvdevEvents) {
    XusbReport rest;
    XusbReport pressed;
    pressed.buttons = kXusbA | kXusbY | kXusbGuide | kXusbDpadUp | kXusbDpadLeft;
    pressed.left_trigger = 255;
    pressed.thumb_lx = -32768;
    pressed.thumb_ly = 32767;   // full up: evdev's most negative Y
    // Evdev's Y axis points the other way. Plain negation would turn -32768 into 32768, which does
    // not fit 16 bits, so the two ends have to map onto each other exactly.
    pressed.thumb_ry = -32768;  // full down
    // Events come as buttons, then the hat, then triggers and sticks. Inputs that did not change,
    // such as the right trigger, produce none. The d-pad becomes two axes, where up and left are
    // -1.
    EXPECT_EQ(triples(xusb_events(rest, pressed)), (std::vector<Event>{{EV_KEY, BTN_A, 1},
                                                                       {EV_KEY, BTN_Y, 1},
                                                                       {EV_KEY, BTN_MODE, 1},
                                                                       {EV_ABS, ABS_HAT0X, -1},
                                                                       {EV_ABS, ABS_HAT0Y, -1},
                                                                       {EV_ABS, ABS_Z, 255},
                                                                       {EV_ABS, ABS_X, -32768},
                                                                       {EV_ABS, ABS_Y, -32768},
                                                                       {EV_ABS, ABS_RY, 32767}}));

    XusbReport next = pressed;
    next.buttons = kXusbA | kXusbDpadDown | kXusbDpadRight | kXusbStart;
    next.right_trigger = 9;
    // A is still held and the left stick has not moved, so neither appears. The hat goes from -1
    // straight to 1 without passing through 0.
    EXPECT_EQ(triples(xusb_events(pressed, next)), (std::vector<Event>{{EV_KEY, BTN_Y, 0},
                                                                       {EV_KEY, BTN_START, 1},
                                                                       {EV_KEY, BTN_MODE, 0},
                                                                       {EV_ABS, ABS_HAT0X, 1},
                                                                       {EV_ABS, ABS_HAT0Y, 1},
                                                                       {EV_ABS, ABS_RZ, 9}}));
    // Not even a closing SYN_REPORT is produced here. It is added when a batch is written, so an
    // empty list can mean that there is nothing to write.
    EXPECT_TRUE(xusb_events(next, next).empty());
    // Opposite d-pad directions together cancel out, as on the hat of a real pad.
    XusbReport both;
    both.buttons = kXusbDpadLeft | kXusbDpadRight;
    EXPECT_TRUE(xusb_events(rest, both).empty());
}

TEST_F(UinputGamepadTest, FirstStateCreatesTheDeviceThenChangesAreWritten) {
    XusbReport state;
    state.buttons = kXusbB;
    gamepads->set_pad(0, true, state, t0);
    ASSERT_TRUE(gamepads->plugged());

    // The complete sequence is compared, order included: event types, keys, axes, the rumble
    // effect and finally the creation. UI_DEV_CREATE has to be last because uinput takes no
    // further capabilities once the device exists.
    std::vector<std::pair<unsigned long, int>> expected = {
        {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_ABS}, {UI_SET_EVBIT, EV_FF}};
    for (int key :
         {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR}) {
        expected.emplace_back(UI_SET_KEYBIT, key);
    }
    for (int axis : {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ, ABS_HAT0X, ABS_HAT0Y}) {
        expected.emplace_back(UI_SET_ABSBIT, axis);
    }
    expected.emplace_back(UI_SET_FFBIT, FF_RUMBLE);
    expected.emplace_back(UI_DEV_CREATE, 0);
    EXPECT_EQ(fake->value_calls, expected);
    // The device's identity is sent after the ranges of the axes.
    EXPECT_EQ(fake->pointer_order.back(), static_cast<unsigned long>(UI_DEV_SETUP));

    // Keyed by axis, so the order in which the ranges are set up is left open.
    std::map<int, std::tuple<int, int, int, int>> ranges;
    for (const uinput_abs_setup& setup : fake->abs_setups) {
        ranges[setup.code] = {setup.absinfo.minimum, setup.absinfo.maximum, setup.absinfo.fuzz, setup.absinfo.flat};
    }
    // Has to come before the lookups below, because operator[] would add an entry for a missing
    // axis.
    EXPECT_EQ(ranges.size(), 8u);
    // Minimum, maximum, fuzz and flat. The sticks get some noise filtering and a dead zone, while
    // the triggers and the hat report exact values.
    EXPECT_EQ(ranges[ABS_X], std::make_tuple(-32768, 32767, 16, 128));
    EXPECT_EQ(ranges[ABS_RY], std::make_tuple(-32768, 32767, 16, 128));
    EXPECT_EQ(ranges[ABS_Z], std::make_tuple(0, 255, 0, 0));
    EXPECT_EQ(ranges[ABS_HAT0Y], std::make_tuple(-1, 1, 0, 0));
    EXPECT_EQ(fake->device_setup.id.bustype, BUS_USB);
    EXPECT_EQ(fake->device_setup.id.vendor, 0x045E);
    EXPECT_EQ(fake->device_setup.id.product, 0x028E);
    EXPECT_STREQ(fake->device_setup.name, kUinputDeviceName);
    EXPECT_EQ(fake->device_setup.ff_effects_max, 16u);
    EXPECT_NE(log().find("gamepad 1 plugged (virtual Xbox 360 controller through uinput)"), std::string::npos);

    ASSERT_EQ(fake->writes.size(), 1u);
    // SYN_REPORT closes the batch, which tells evdev readers that the events before it belong to
    // one moment.
    EXPECT_EQ(triples(fake->writes[0]), (std::vector<Event>{{EV_KEY, BTN_B, 1}, {EV_SYN, SYN_REPORT, 0}}));
    // Neither an unchanged state nor one for another pad may cause a write, not even an empty one.
    gamepads->set_pad(0, true, state, t0 + 8ms);
    EXPECT_EQ(fake->writes.size(), 1u);
    gamepads->set_pad(1, true, XusbReport{}, t0 + 8ms);
    EXPECT_EQ(fake->writes.size(), 1u);

    // The button is still down in this state; the connected argument alone decides that the device
    // is removed.
    gamepads->set_pad(0, false, state, t0 + 16ms);
    EXPECT_FALSE(gamepads->plugged());
    EXPECT_EQ(fake->value_calls.back(), std::make_pair(static_cast<unsigned long>(UI_DEV_DESTROY), 0));
    EXPECT_EQ(fake->closes, 1);
    EXPECT_NE(log().find("gamepad 1 unplugged"), std::string::npos);
}

TEST_F(UinputGamepadTest, ForceFeedbackPlaysBecomeRumble) {
    gamepads->set_pad(0, true, XusbReport{}, t0);
    // The upper byte of each magnitude becomes the motor value: 0xC800 gives 0xC8, which is 200,
    // and 0x6400 gives 0x64, which is 100.
    fake->upload(1, rumble_effect(0, 0xC800, 0x6400));
    // A kind of effect that the device did not announce. It must be answered with an error, since
    // the program that uploaded it waits for a reply.
    ff_effect periodic{};
    periodic.type = FF_PERIODIC;
    periodic.id = 1;
    fake->upload(2, periodic);
    fake->play(0, 1);
    EXPECT_EQ(rumble.wait_for(1), (std::vector<RumbleMessage>{{0, 200, 100}}));
    // No waiting is needed here. Events are taken from the queue in order, so both uploads were
    // answered before the play led to the message above.
    EXPECT_EQ(fake->answers(), (std::map<std::uint32_t, std::int32_t>{{1, 0}, {2, -EINVAL}}));

    // A new upload of the playing effect changes the motors; a stop stops them.
    fake->upload(3, rumble_effect(0, 0xFFFF, 0));
    EXPECT_EQ(rumble.wait_for(2).back(), (RumbleMessage{0, 255, 0}));
    // A value of 0 stops the effect, while the 1 used above starts it.
    fake->play(0, 0);
    EXPECT_EQ(rumble.wait_for(3).back(), (RumbleMessage{0, 0, 0}));
    // Erasing the playing effect stops it too.
    fake->play(0, 1);
    // The slot kept the replaced effect, so playing it again gives 255 and not the 200 from the
    // first upload.
    EXPECT_EQ(rumble.wait_for(4).back(), (RumbleMessage{0, 255, 0}));
    fake->erase(4, 0);
    EXPECT_EQ(rumble.wait_for(5).back(), (RumbleMessage{0, 0, 0}));

    // Unplugging while rumbling sends a final stop.
    fake->upload(5, rumble_effect(2, 0x1000, 0x2000));
    // 0x1000 and 0x2000 become 16 and 32. The motors are now running, which is what makes the
    // unplug send a stop.
    fake->play(2, 1);
    EXPECT_EQ(rumble.wait_for(6).back(), (RumbleMessage{0, 16, 32}));
    gamepads->unplug_all();
    // Six messages so far and the stop. The stop must have been sent by the time unplug_all
    // returns, because nothing is waited for here.
    EXPECT_EQ(rumble.messages().size(), 7u);
    EXPECT_EQ(rumble.messages().back(), (RumbleMessage{0, 0, 0}));
}

TEST_F(UinputGamepadTest, NoUinputIsLoggedOncePerRunAndStatesAreDropped) {
    fake->open_result = -ENOENT;
    gamepads->set_pad(0, true, XusbReport{kXusbA}, t0);
    EXPECT_FALSE(gamepads->plugged());
    EXPECT_TRUE(driver_missing->load());
    gamepads->set_pad(0, true, XusbReport{kXusbB}, t0 + 1s);  // within the retry pause
    EXPECT_EQ(fake->opens, 1);
    // The pause after the failure at t0 is over, so the device is tried again, without a second
    // log line.
    gamepads->set_pad(0, true, XusbReport{kXusbB}, t0 + 6s);
    EXPECT_EQ(fake->opens, 2);
    // A later session's controllers share the process's cell: nothing more is logged.
    UinputGamepads next(fake, driver_missing, rumble.sender(), open_failure_logged);
    // Just 1 s after the previous attempt, yet the device is tried: the retry pause belongs to
    // each object, while the memory of having logged is shared through the atomic.
    next.set_pad(0, true, XusbReport{kXusbA}, t0 + 7s);
    EXPECT_EQ(fake->opens, 3);
    EXPECT_TRUE(fake->writes.empty());
    const std::string text = log();
    const std::string line =
        "gamepad: cannot open /dev/uinput: No such file or directory (errno 2); gamepad states are dropped";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The first and last occurrence are the same, so three failed attempts by two objects left a
    // single line.
    EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST_F(UinputGamepadTest, FailedSetUpOrWriteReleasesTheDevice) {
    // Fails at the last step of the set-up, when the descriptor is already open and has to be
    // closed again.
    fake->failing_request = UI_DEV_CREATE;
    gamepads->set_pad(0, true, XusbReport{kXusbA}, t0);
    EXPECT_FALSE(gamepads->plugged());
    EXPECT_EQ(fake->closes, 1);
    EXPECT_TRUE(driver_missing->load());
    EXPECT_NE(log().find("gamepad: cannot create a virtual controller: UI_DEV_CREATE: Invalid argument (errno 22)"),
              std::string::npos);

    fake->failing_request = 0;
    // After the pause a complete new set-up is made, and its success lowers the flag that the
    // failure had raised.
    gamepads->set_pad(0, true, XusbReport{kXusbA}, t0 + 6s);
    ASSERT_TRUE(gamepads->plugged());
    EXPECT_FALSE(driver_missing->load());
    fake->write_result = -ENODEV;
    // B instead of A, because an unchanged state would not be written and the error would go
    // unnoticed.
    gamepads->set_pad(0, true, XusbReport{kXusbB}, t0 + 7s);
    EXPECT_FALSE(gamepads->plugged());
    // One close for the failed set-up and one for the failed write, so neither path leaks the
    // descriptor or closes it twice.
    EXPECT_EQ(fake->closes, 2);
    EXPECT_NE(log().find("gamepad: write: No such device (errno 19)"), std::string::npos);
}

TEST(UinputSystem, WithoutDevUinputTheSessionsFactoryDropsStatesAndRaisesTheFlag) {
    // This test goes through the real system calls, so it makes sense only where opening the
    // device fails. Elsewhere it would create an actual controller.
    if (driver_installed()) GTEST_SKIP() << "/dev/uinput can be opened here";
    test::TempDir dir;
    test::ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    auto driver_missing = std::make_shared<std::atomic<bool>>(false);
    // With no device there is nothing that could rumble, so any message to the headset fails the
    // test.
    auto gamepads = make_virtual_gamepads([](const RumbleMessage&) { ADD_FAILURE(); }, driver_missing);
    GamepadMessage state;
    state.flags = kGamepadConnected;
    // The buttons are stored low byte first, so this sets 0x1000 in them and the state is not an
    // idle one.
    state.report[1] = 0x10;
    gamepads->on_gamepad(state);
    // Has to be harmless when no controller was ever created.
    gamepads->unplug_all();
    EXPECT_TRUE(driver_missing->load());
}

}  // namespace
}  // namespace veilcast
