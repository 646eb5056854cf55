// The portal's remote-desktop session and its input against a scripted portal on a private
// bus: one RemoteDesktop session with the screen as its source and one Start, the kept choice
// given to SelectDevices, the refusals, and the Notify calls the headset's input becomes, with
// their arguments, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "fakes/fake_screencast_portal.hpp"
#include "net/protocol.hpp"
#include "peripherals/input.hpp"
#include "platform/linux/input_portal.hpp"
#include "platform/linux/portal_screencast.hpp"
#include "platform/linux/portal_token.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::FakePortalScript;
using test::FakeScreenCastPortal;

// Drives ScreenCastSession and the portal's input injector over a dbus-daemon started for each
// test, with a fake portal answering on that bus as its script tells it. The fake has to be on the
// bus before open() is called. The token file in data_ outlives a session, so a second open() in
// the same test presents what the first one kept. Input goes from InputState, or from raw records,
// through the injector to the fake, which records call names and arguments. VEILCAST_DATA_DIR
// names the same directory, so log() reads the lines of the test at hand.
FakePortalScript remote_desktop_script() {
    FakePortalScript script;
    script.remote_desktop = true;
    return script;
}

// Daemon, socket and data directory are made anew for each test, so no token and no log line
// carries over from one to the next.
class PortalRemoteDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string socket = bus_dir_.file("bus");
        bus_address_ = "unix:path=" + socket;
        // With --nofork the daemon stays the process that ChildProcess started instead of moving
        // to the background, and --address replaces the listening address of the session
        // configuration with the test's own socket.
        bus_ = std::make_unique<test::ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + bus_address_});
        // The socket appears some time after the launch, and a connection made before that would
        // fail. The wait is 200 steps of 10 ms, about 2 s at most.
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(socket)) << "dbus-daemon did not start";
    }

    // The caller owns the fake and must hold it while the session is in use. EXPECT is used
    // because an ASSERT can't stand in a function that returns a value.
    std::unique_ptr<FakeScreenCastPortal> portal(FakePortalScript script = remote_desktop_script()) {
        auto fake = std::make_unique<FakeScreenCastPortal>(bus_address_, std::move(script));
        EXPECT_TRUE(fake->ok()) << fake->error();
        return fake;
    }

    // Makes a new bus connection on each call and reads the kept token from data_. A failed
    // connection comes back as the Result's error, so the test sees it in the same place as a
    // refused session.
    Result<std::unique_ptr<ScreenCastSession>> open() {
        auto bus = DbusConnection::open(bus_address_);
        if (!bus) return std::move(bus).take_error();
        return ScreenCastSession::open(std::move(*bus), PortalTokenFile(data_.path()),
                                       ScreenCastOptions{2000ms, 2000ms});
    }

    // The injector of a session, as the portal capture makes it for a 1280 × 720 picture.
    std::unique_ptr<InputInjector> injector(ScreenCastSession& session) {
        // Absolute motion is addressed to a stream, so the target carries this session's node id;
        // it comes back as the first argument, uint32 42, of the expected motion calls.
        const ScreenCastStream& s = session.stream();
        auto made = open_portal_injector(PortalInputTarget{session.connection(), session.session_handle(), s.node_id,
                                                           session.devices(), s.width, s.height,
                                                           DesktopRect{0, 0, 1280, 720}, 1280, 720});
        EXPECT_TRUE(made.ok()) << made.error().message;
        // A failure gives a null pointer after the EXPECT, so tests check the pointer before they
        // use it.
        return made ? std::move(*made) : nullptr;
    }

    // The Notify calls the portal saw, once there are `count` of them (they go unanswered).
    std::vector<std::string> notified(FakeScreenCastPortal& fake, std::size_t count) {
        // Polls for up to 300 × 10 ms and returns what has arrived even when that is too little,
        // so that the caller's comparison shows which calls are absent.
        std::vector<std::string> calls;
        for (int i = 0; i < 300; ++i) {
            // seen() gives the whole list again on every round, so the copy starts empty to keep
            // calls from being counted twice.
            calls.clear();
            for (const std::string& call : fake.seen().calls) {
                // A match at position 0 means "starts with": set-up calls such as
                // RemoteDesktop.Start are left out.
                if (call.rfind("Notify", 0) == 0) calls.push_back(call);
            }
            if (calls.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        }
        return calls;
    }

    // A log that does not exist reads as empty text, so a search for an unwanted line then finds
    // nothing.
    std::string log() {
        const auto bytes = read_file(data_.file("veilcast.log"));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    test::TempDir bus_dir_;
    test::TempDir data_;
    // Its initializer reads data_.path(), so data_ has to stay declared above it.
    test::ScopedEnv data_dir_{"VEILCAST_DATA_DIR", data_.path()};
    std::string bus_address_;
    std::unique_ptr<test::ChildProcess> bus_;
};

TEST_F(PortalRemoteDesktopTest, OneRemoteDesktopSessionWithTheScreenAsSourceAndOneStartKeepingOneToken) {
    auto fake = portal();
    {
        // The inner scope ends the first session before the second one opens with the token it
        // left.
        auto session = open();
        ASSERT_TRUE(session.ok()) << session.error().message;
        EXPECT_TRUE((*session)->remote_desktop());
        EXPECT_EQ((*session)->devices(), kDeviceKeyboard | kDevicePointer);
        EXPECT_EQ((*session)->stream().node_id, 42u);
        const auto seen = fake->seen();
        // Comparing the whole list also proves the counts: one session and one Start, with
        // ScreenCast.SelectSources adding the screen to the remote-desktop session between them.
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                        "ScreenCast.SelectSources", "RemoteDesktop.Start"}));
        EXPECT_EQ(seen.device_types, kDeviceKeyboard | kDevicePointer) << "no touchscreen asked for";
        EXPECT_EQ(seen.devices_persist_mode, 2u);
        EXPECT_FALSE(seen.devices_restore_token);
        EXPECT_FALSE(seen.persist_mode) << "a remote-desktop session persists through SelectDevices only";
        EXPECT_EQ(seen.cursor_mode, kCursorEmbedded);
    }
    EXPECT_EQ(PortalTokenFile(data_.path()).load(), "token-1");
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().message;
    // The token went out with SelectDevices, the same call that asked for the keyboard and
    // pointer.
    EXPECT_EQ(fake->seen().devices_restore_token, "token-1") << "the kept choice covers screen and input";
}

TEST_F(PortalRemoteDesktopTest, ARefusedDialogIsTheCapturesErrorInWords) {
    // Response 1 is the portal's code for a request the user cancelled. Given at either step, it
    // must lead to the same text.
    for (const bool at_start : {false, true}) {
        FakePortalScript script = remote_desktop_script();
        if (at_start) {
            script.start_response = 1;
        } else {
            script.devices_response = 1;
        }
        auto fake = portal(script);
        auto session = open();
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().message, kPortalRemoteRefusedText) << (at_start ? "Start" : "SelectDevices");
    }
}

// The offered value 4 shares no bit with keyboard (1) or pointer (2), so the session falls back to
// the three ScreenCast calls and never touches the RemoteDesktop interface.
TEST_F(PortalRemoteDesktopTest, WithoutAKeyboardOrPointerOfferedTheSessionIsAScreenCast) {
    FakePortalScript script = remote_desktop_script();
    script.device_types = 4;  // a touchscreen only
    auto fake = portal(script);
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().message;
    EXPECT_FALSE((*session)->remote_desktop());
    EXPECT_EQ(fake->seen().calls,
              (std::vector<std::string>{"ScreenCast.CreateSession", "ScreenCast.SelectSources", "ScreenCast.Start"}));
}

// The headset's pointer, buttons, wheels, keys and a typed character through the InputState,
// and the release at the session's end.
TEST_F(PortalRemoteDesktopTest, TheHeadsetsInputBecomesTheNotifyCallsOnTheStreamInOrder) {
    auto fake = portal();
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().message;
    auto made = injector(**session);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), "the desktop portal's remote desktop (pointer and keyboard on PipeWire node 42)");
    InputState state(*made, MonitorRect{0, 0, 1280, 720});
    // Writes the message in its wire form first, so InputState parses the same bytes a headset
    // would send. The buffer has room for the largest number of key events.
    const auto send = [&](const InputMessage& message, std::vector<KeyEvent> keys) {
        std::array<std::uint8_t, kInputBaseSize + kInputKeyEventSize * kMaxInputKeyEvents> plaintext{};
        state.on_input(ByteView(plaintext.data(), write_input(message, keys, plaintext)));
    };
    InputMessage message;
    message.flags = kInputPositionValid;
    send(message, {});
    // The largest coordinate maps to the last pixel, 1279 and 719, and not to the width and height
    // themselves.
    message.x = 65535;
    message.y = 65535;
    // Buttons are a state and not events: the bit stays set in the later messages, yet the press
    // appears once in the expected calls.
    message.buttons = kButtonLeft;
    send(message, {});
    // 120 is one wheel notch. The vertical notch becomes the discrete step -1, as the portal's
    // sign is the opposite one; the horizontal half notch becomes the smooth value -7.5, which is
    // -0.5 × 15.
    message.wheel_vertical = 120;
    message.wheel_horizontal = -60;
    // Key 0x41 goes out as keycode 30, the character 0xE9 as keysym 233 pressed and released, and
    // 0xFF adds no call.
    send(message, {{0x41, 0, 0}, {0, 0xE9, kKeyCharacter}, {0, 0xE9, kKeyCharacter | kKeyRelease}, {0xFF, 0, 0}});
    // The same message once more adds nothing: position, wheel values and key events that were
    // already handled are not played again.
    send(message, {{0x41, 0, 0}, {0, 0xE9, kKeyCharacter}, {0, 0xE9, kKeyCharacter | kKeyRelease}, {0xFF, 0, 0}});
    // The button and the key still held are released here, which gives the last two expected
    // calls, the button first.
    state.release_all();
    EXPECT_EQ(notified(*fake, 10), (std::vector<std::string>{
                                       "NotifyPointerMotionAbsolute (uint32 42, 0.0, 0.0)",
                                       "NotifyPointerMotionAbsolute (uint32 42, 1279.0, 719.0)",
                                       "NotifyPointerButton (272, uint32 1)",
                                       "NotifyPointerAxisDiscrete (uint32 0, -1)",
                                       "NotifyPointerAxis {'finish': <true>} (-7.5, 0.0)",
                                       "NotifyKeyboardKeycode (30, uint32 1)",
                                       "NotifyKeyboardKeysym (233, uint32 1)",
                                       "NotifyKeyboardKeysym (233, uint32 0)",
                                       "NotifyPointerButton (272, uint32 0)",
                                       "NotifyKeyboardKeycode (30, uint32 0)",
                                   }));
    EXPECT_EQ(log().find("refused"), std::string::npos) << log();
}

TEST_F(PortalRemoteDesktopTest, APortalThatRefusesTheInputIsLoggedOnceAndTheCallsGoOn) {
    FakePortalScript script = remote_desktop_script();
    script.notify_error = "input is not allowed for this session";
    auto fake = portal(script);
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().message;
    auto made = injector(**session);
    ASSERT_TRUE(made);
    // Three different positions, so that none of the moves could be dropped as a repeat of the one
    // before.
    for (std::int32_t x : {1, 2, 3}) {
        const InputRecord move = InputRecord::mouse_event(x * 1000, 0, 0, kMouseEventMove | kMouseEventAbsolute);
        made->inject(std::span<const InputRecord>(&move, 1));
    }
    EXPECT_EQ(notified(*fake, 3).size(), 3u);
    const std::string text = log();
    const std::string line = "input: the desktop portal refused NotifyPointerMotionAbsolute: ";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("input is not allowed for this session"), std::string::npos) << text;
    // The second search starts one character after the first hit, so finding nothing means the
    // line occurs once although three calls were refused.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged once";
}

TEST_F(PortalRemoteDesktopTest, ASessionGrantedNoDevicesHasNoInjector) {
    FakePortalScript script = remote_desktop_script();
    script.granted_devices = 0;
    auto fake = portal(script);
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().message;
    const ScreenCastStream& s = (*session)->stream();
    // Called directly, because injector() would record a test failure when no injector is made,
    // which is the outcome wanted here.
    auto made = open_portal_injector(PortalInputTarget{(*session)->connection(), (*session)->session_handle(),
                                                       s.node_id, (*session)->devices(), s.width, s.height,
                                                       DesktopRect{0, 0, 1280, 720}, 1280, 720});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "the desktop granted the remote desktop neither keyboard nor pointer");
}

}  // namespace
}  // namespace veilcast
