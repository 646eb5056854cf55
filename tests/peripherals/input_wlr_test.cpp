// The wlroots virtual pointer and keyboard on a private headless sway, as the session uses
// them: the injector that the screencopy capture makes for its output, fed through the
// InputState with the headset's INPUT messages, and the painter client recording what its
// window receives from the seat.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/protocol.hpp"
#include "peripherals/input.hpp"
#include "platform/linux/capture_backends.hpp"
#include "support/wayland_painter_control.hpp"
#include "support/wayland_session.hpp"
#include "video/capture.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_SESSION(session)                                                  \
    do {                                                                               \
        if (!(session).skip_reason().empty()) GTEST_SKIP() << (session).skip_reason(); \
        ASSERT_TRUE((session).ok()) << (session).error();                              \
    } while (false)

// evdev codes of the keys and buttons the tests press.
constexpr std::uint32_t kKeyA = 30, kKeyB = 48, kKeyLeftShift = 42, kKeyRightCtrl = 97, kKeyF1 = 59;
constexpr std::uint32_t kBtnLeft = 272, kBtnRight = 273;

class WlrInputTest : public ::testing::Test {
protected:
    explicit WlrInputTest(test::WaylandSessionOptions options = {}) : session_(options) {}

    // Captures output `index` with the painter's window on it, and makes the capture's injector.
    void start(std::size_t index) {
        auto capture = open_capture(index);
        ASSERT_TRUE(capture.ok()) << capture.error().message;
        capture_ = std::move(*capture);
        auto injector = capture_->create_input_injector();
        ASSERT_TRUE(injector.ok()) << injector.error().message;
        injector_ = std::move(*injector);
        const DesktopRect& rect = capture_->monitor().rect;
        state_.emplace(*injector_, MonitorRect{rect.left, rect.top, rect.right, rect.bottom});
        // The seat gains its keyboard with the virtual one: the window's keyboard enters then.
        ASSERT_TRUE(wait_for("keyboard enter")) << session_.log("sway");
    }

    std::optional<std::uint32_t> send(const InputMessage& message, std::vector<KeyEvent> keys = {}) {
        std::array<std::uint8_t, kInputBaseSize + kInputKeyEventSize * kMaxInputKeyEvents> plaintext{};
        const std::size_t size = write_input(message, keys, plaintext);
        return state_->on_input(ByteView(plaintext.data(), size));
    }

    // Lines until one that starts with `prefix` (included); false when none came.
    bool wait_for(const std::string& prefix, std::vector<std::string>* seen = nullptr) {
        while (auto line = painter_->next_input(5s)) {
            if (seen) seen->push_back(*line);
            if (line->rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // Everything the window received up to now: the pointer is sent to a spot of its own and
    // the lines before its arrival are returned, without the keymaps, the modifier states and
    // the axis sources (checked where they matter) and with "enter" read as a motion.
    std::vector<std::string> drain(bool keep_modifiers = false) {
        const InputRecord mark =
            InputRecord::mouse_event(mark_x_, 32767, 0, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk);
        injector_->inject(std::span<const InputRecord>(&mark, 1));
        // The picture's pixel, at its place in the window (the output's scale between them).
        const auto at = [](std::int32_t value, std::uint32_t picture, std::int32_t window) {
            return static_cast<double>(std::lround(value * (picture - 1) / 65535.0)) * window / picture;
        };
        char mark_text[64];
        std::snprintf(mark_text, sizeof mark_text, "pointer motion %.2f %.2f",
                      at(mark_x_, capture_->desktop_width(), painter_->width()),
                      at(32767, capture_->desktop_height(), painter_->height()));
        mark_x_ = mark_x_ == 0 ? 65535 : 0;
        std::vector<std::string> lines;
        while (auto line = painter_->next_input(5s)) {
            if (line->rfind("pointer enter", 0) == 0) line = "pointer motion" + line->substr(13);
            if (*line == mark_text) return lines;
            if (line->rfind("keyboard keymap", 0) == 0 || line->rfind("pointer source", 0) == 0 ||
                line->rfind("keyboard enter", 0) == 0 || (!keep_modifiers && line->rfind("keyboard modifiers", 0) == 0))
                continue;
            lines.push_back(*line);
        }
        ADD_FAILURE() << "the mark never reached the window";
        return lines;
    }

    test::WaylandSession session_;
    std::optional<test::WaylandPainter> painter_;
    std::unique_ptr<DesktopCapture> capture_;
    std::unique_ptr<InputInjector> injector_;
    std::optional<InputState> state_;
    std::int32_t mark_x_ = 0;
};

std::string key(std::uint32_t code, int state) {
    return "keyboard key " + std::to_string(code) + " " + std::to_string(state);
}
std::string button(std::uint32_t code, int state) {
    return "pointer button " + std::to_string(code) + " " + std::to_string(state);
}

// The pointer is bound to the captured output: a second output right of the first, and the
// headset's corners and middle land on that output's pixels in the window there, not across
// the whole layout.
TEST_F(WlrInputTest, AbsolutePositionsLandOnTheCapturedOutputsPixels) {
    SKIP_WITHOUT_SESSION(session_);
    ASSERT_EQ(session_.swaymsg({"create_output"}).exit_code, 0);
    ASSERT_EQ(session_.swaymsg({"output", "HEADLESS-2", "mode", "800x600", "position", "1920", "0"}).exit_code, 0);
    ASSERT_EQ(session_.swaymsg({"focus", "output", "HEADLESS-2"}).exit_code, 0);
    painter_.emplace(session_);
    ASSERT_TRUE(painter_->ok()) << painter_->error();
    ASSERT_EQ(painter_->width(), 800);
    start(1);
    ASSERT_EQ(capture_->monitor().name, "HEADLESS-2");
    (void)drain();

    struct Case {
        std::uint16_t x, y;
        const char* seen;
    };
    const Case cases[] = {
        {0, 0, "pointer motion 0.00 0.00"},
        {65535, 65535, "pointer motion 799.00 599.00"},
        {32768, 32768, "pointer motion 400.00 300.00"},
        {16384, 49152, "pointer motion 200.00 449.00"},
    };
    for (const Case& c : cases) {
        InputMessage message;
        message.flags = kInputPositionValid;
        message.x = c.x;
        message.y = c.y;
        send(message);
        // The same position again moves nothing.
        send(message);
        EXPECT_EQ(drain(), std::vector<std::string>{c.seen}) << c.x << ", " << c.y;
    }
}

// On an output with scale 2 the picture has twice the window's pixels: the headset's position
// lands on the picture's pixel, at its half-pixel place in the window.
TEST_F(WlrInputTest, OnAScaledOutputThePicturesPixelsKeepTheirPlace) {
    SKIP_WITHOUT_SESSION(session_);
    ASSERT_EQ(session_.swaymsg({"create_output"}).exit_code, 0);
    ASSERT_EQ(session_.swaymsg({"output", "HEADLESS-2", "mode", "1600x1200", "scale", "2", "position", "1920", "0"})
                  .exit_code,
              0);
    ASSERT_EQ(session_.swaymsg({"focus", "output", "HEADLESS-2"}).exit_code, 0);
    painter_.emplace(session_);
    ASSERT_TRUE(painter_->ok()) << painter_->error();
    ASSERT_EQ(painter_->width(), 800);
    start(1);
    ASSERT_EQ(capture_->desktop_width(), 1600u);
    (void)drain();
    struct Case {
        std::uint16_t x, y;
        const char* seen;
    };
    const Case cases[] = {
        {0, 0, "pointer motion 0.00 0.00"},
        {65535, 65535, "pointer motion 799.50 599.50"},
        {32768, 32768, "pointer motion 400.00 300.00"},
    };
    for (const Case& c : cases) {
        InputMessage message;
        message.flags = kInputPositionValid;
        message.x = c.x;
        message.y = c.y;
        send(message);
        EXPECT_EQ(drain(), std::vector<std::string>{c.seen}) << c.x << ", " << c.y;
    }
}

// Buttons, both wheels and keys as the headset sends them, its repeats of key events it was
// not yet told about applied once, and at the session's end one release of everything held.
TEST_F(WlrInputTest, ClicksScrollsAndKeysArriveOnceAndAreReleasedAtTheSessionsEnd) {
    SKIP_WITHOUT_SESSION(session_);
    painter_.emplace(session_);
    ASSERT_TRUE(painter_->ok()) << painter_->error();
    start(0);
    (void)drain();

    InputMessage message;
    message.buttons = kButtonLeft;
    send(message);
    message.buttons = kButtonLeft | kButtonRight;
    send(message);
    EXPECT_EQ(drain(), (std::vector<std::string>{button(kBtnLeft, 1), button(kBtnRight, 1)}));

    // From the totals of the messages before: two notches forward scroll up two steps, a half
    // notch back scrolls its share without a step, one notch right one step right.
    message.wheel_vertical = 240;
    send(message);
    message.wheel_vertical = 180;
    send(message);
    message.wheel_horizontal = 120;
    send(message);
    EXPECT_EQ(drain(),
              (std::vector<std::string>{"pointer discrete 0 -2", "pointer axis 0 -30.00", "pointer axis 0 7.50",
                                        "pointer discrete 1 1", "pointer axis 1 15.00"}));

    // a, then Shift held with b; the headset repeats the first two events with the third, and
    // the extended Ctrl is the right one. A key with no keysym (0xFF) and one this layout lacks
    // are skipped but acknowledged.
    message.first_key_sequence = 0;
    EXPECT_EQ(send(message, {{0x41, 0, 0}, {0x10, 0, 0}}), 2u);
    EXPECT_EQ(send(message, {{0x41, 0, 0}, {0x10, 0, 0}, {0x42, 0, 0}}), 3u);
    message.first_key_sequence = 3;
    EXPECT_EQ(
        send(message,
             {{0x41, 0, kKeyRelease}, {0x11, 0, kKeyExtended}, {0xFF, 0, 0}, {0x70, 0, 0}, {0x70, 0, kKeyRelease}}),
        8u);
    const std::vector<std::string> typed = drain(true);
    std::vector<std::string> keys;
    bool shift_seen = false;
    for (const std::string& line : typed) {
        if (line.rfind("keyboard modifiers", 0) == 0) {
            shift_seen = shift_seen || line.rfind("keyboard modifiers 1 ", 0) == 0;
        } else {
            keys.push_back(line);
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{key(kKeyA, 1), key(kKeyLeftShift, 1), key(kKeyB, 1), key(kKeyA, 0),
                                              key(kKeyRightCtrl, 1), key(kKeyF1, 1), key(kKeyF1, 0)}));
    EXPECT_TRUE(shift_seen) << "the window never saw Shift held";

    // The session ends: the buttons and the keys still held, once each.
    state_->release_all();
    const std::vector<std::string> released = drain();
    EXPECT_EQ(released, (std::vector<std::string>{button(kBtnLeft, 0), button(kBtnRight, 0), key(kKeyLeftShift, 0),
                                                  key(kKeyRightCtrl, 0), key(kKeyB, 0)}));
    state_->release_all();
    EXPECT_EQ(drain(), std::vector<std::string>{});
}

// A typed character goes as the key that gives it without a modifier on the layout; one that
// no key gives that way is skipped (and the character keys are never held).
TEST_F(WlrInputTest, CharactersAreTypedByTheirKeyOrSkipped) {
    SKIP_WITHOUT_SESSION(session_);
    painter_.emplace(session_);
    ASSERT_TRUE(painter_->ok()) << painter_->error();
    start(0);
    (void)drain();
    InputMessage message;
    EXPECT_EQ(send(message, {{0, 'z', kKeyCharacter},
                             {0, 'z', kKeyCharacter | kKeyRelease},
                             {0, 0x20AC, kKeyCharacter},
                             {0, 0x20AC, kKeyCharacter | kKeyRelease}}),
              4u);
    EXPECT_EQ(drain(), (std::vector<std::string>{key(44, 1), key(44, 0)}));
    state_->release_all();
    EXPECT_EQ(drain(), std::vector<std::string>{});
}

// The injector names its devices and their output for the session's log line.
TEST_F(WlrInputTest, TheInjectorNamesItsDevicesAndOutput) {
    SKIP_WITHOUT_SESSION(session_);
    painter_.emplace(session_);
    ASSERT_TRUE(painter_->ok()) << painter_->error();
    start(0);
    EXPECT_NE(injector_->name().find("wlroots virtual pointer on output HEADLESS-1"), std::string::npos)
        << injector_->name();
}

// With the desktop's services the capture is the portal's screen cast; sway's portal has no
// RemoteDesktop, so its injector is sway's virtual devices on the output at the stream's place.
class PortalWlrInputTest : public WlrInputTest {
protected:
    PortalWlrInputTest() : WlrInputTest({.mode = "1280x720", .portal = true}) {}
};

TEST_F(PortalWlrInputTest, ThePortalCapturesInjectorIsSwaysVirtualDevicesOnTheStreamedOutput) {
    SKIP_WITHOUT_SESSION(session_);
    painter_.emplace(session_);
    ASSERT_TRUE(painter_->ok()) << painter_->error();
    start(0);
    ASSERT_EQ(capture_->monitor().name, "portal");
    EXPECT_NE(injector_->name().find("wlroots virtual pointer on output HEADLESS-1"), std::string::npos)
        << injector_->name();
    (void)drain();
    InputMessage message;
    message.flags = kInputPositionValid;
    message.x = 65535;
    message.y = 0;
    message.buttons = kButtonLeft;
    send(message);
    message.buttons = 0;
    send(message);
    EXPECT_EQ(drain(),
              (std::vector<std::string>{"pointer motion 1279.00 0.00", button(kBtnLeft, 1), button(kBtnLeft, 0)}));
}

}  // namespace
}  // namespace veilcast
