// The XTest injector against a private Xvfb: where the pointer lands, and what a window with
// the input focus receives for buttons, wheels, keys and typed characters.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "peripherals/input.hpp"
#include "support/xvfb.hpp"

namespace veilcast {
namespace {

// Windows virtual-key codes. The injector takes these on X11 too, so each one has to be translated
// into an X keycode.
constexpr std::uint16_t kVkReturn = 0x0D;
constexpr std::uint16_t kVkPause = 0x13;
constexpr std::uint16_t kVkControl = 0x11;
constexpr std::uint16_t kVkMenu = 0x12;
constexpr std::uint16_t kVkLeft = 0x25;
constexpr std::uint16_t kVkDelete = 0x2E;
constexpr std::uint16_t kVkNumpad5 = 0x65;
constexpr std::uint16_t kVkF5 = 0x74;
constexpr std::uint16_t kVkF13 = 0x7C;
constexpr std::uint16_t kVkRShift = 0xA1;
constexpr std::uint16_t kVkOemComma = 0xBC;

// The part of an X event that the tests compare. For a key event the detail is the keycode, for a
// button event the button number, so one EXPECT_EQ can check a whole sequence.
struct Event {
    std::uint8_t type = 0;  // XCB_KEY_PRESS, XCB_BUTTON_RELEASE…
    std::uint8_t detail = 0;
    bool operator==(const Event&) const = default;
};

// A window over the whole screen with the input focus, and the X client that watches it.
class TestWindow {
public:
    // A null display name makes xcb read DISPLAY. xcb_connect returns an object even when it
    // fails, so the error check is what detects a missing server, and the destructor may
    // disconnect in either case.
    TestWindow() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        // The values must stand in the order of their mask bits: override-redirect first, then the
        // event mask. Override-redirect keeps a window manager from moving or framing the window,
        // and the structure mask is what delivers MapNotify.
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                               XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        // The server refuses the focus for a window that is not viewable yet, so the map has to be
        // confirmed first.
        wait_for(XCB_MAP_NOTIFY);
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        // Keys come from the injector's own connection. Without this round trip they could reach
        // the server before the focus request and miss the window.
        sync();
    }
    ~TestWindow() { xcb_disconnect(c_); }
    // The object owns its connection; a copy would disconnect it a second time.
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    bool ok() const { return !xcb_connection_has_error(c_); }

    // Key and button events until (and without) the sentinel: a press and release of Pause
    // that the test injects last; XTest keeps one client's events in order.
    std::vector<Event> events_before_sentinel(InputInjector& injector) {
        // X keycodes fit in eight bits, as does the detail field this is compared with.
        const std::uint8_t pause = static_cast<std::uint8_t>(injector.scan_code(kVkPause));
        const InputRecord sentinel[] = {InputRecord::key_event(kVkPause, 0, 0),
                                        InputRecord::key_event(kVkPause, 0, kKeyEventKeyUp)};
        injector.inject(sentinel);
        std::vector<Event> events;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (const auto event = next_event(deadline)) {
            // Only a Pause release directly after a Pause press ends the list. The press is
            // already stored by then, so it is taken off: A down, A up, Pause down, Pause up
            // returns the two A events. A test that injects Pause itself would therefore end its
            // list early.
            if (*event == Event{XCB_KEY_RELEASE, pause} && !events.empty() &&
                events.back() == Event{XCB_KEY_PRESS, pause}) {
                events.pop_back();
                return events;
            }
            // next_event also hands out MapNotify, because the constructor waits for it; it is no
            // input.
            if (event->type != XCB_MAP_NOTIFY) events.push_back(*event);
        }
        ADD_FAILURE() << "the sentinel did not arrive";
        // The partial list is still returned, so the caller's comparison prints what did arrive.
        return events;
    }

    using Position = std::pair<std::int32_t, std::int32_t>;
    // Asks the server instead of using motion events, which the window does not select. Without a
    // reply the result is (-1, -1), which is no position on the screen.
    Position pointer() {
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
        const Position at{reply ? reply->root_x : -1, reply ? reply->root_y : -1};
        free(reply);
        return at;
    }
    // The injector's requests travel on its own connection, which the server may read after
    // this one: the pointer position once it is `expected`, or the last one seen after a while.
    Position pointer_once_at(Position expected) {
        Position at = pointer();
        // At most 200 waits of 5 ms, so about a second. A wrong position comes back as it is and
        // shows up in the failed comparison.
        for (int i = 0; i < 200 && at != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            at = pointer();
        }
        return at;
    }

    // The keysyms of a keycode in the server's mapping now.
    std::vector<std::uint32_t> keysyms(std::uint8_t keycode) {
        // Asks for one keycode, so the list holds that key's keysyms by level; index 0 is the one
        // without modifiers. They lie inside the reply and are copied out before it is freed. No
        // reply gives an empty list.
        auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, keycode, 1), nullptr);
        std::vector<std::uint32_t> out;
        if (!reply) return out;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        free(reply);
        return out;
    }

    // The server handles one client's requests in order, so once any reply is back, everything
    // sent before it has been processed. What the reply says does not matter.
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    // Empties xcb's own queue before sleeping on the socket: one read may bring in several events,
    // and poll would not wake for those already queued. The deadline is checked only when the
    // queue is empty, so events that have arrived are still returned after it.
    std::optional<Event> next_event(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                // The top bit marks events that a client sent with SendEvent; without the mask
                // they would match no type.
                const std::uint8_t type = e->response_type & 0x7F;
                // Key and button events both carry the detail in their second byte, so one cast
                // serves them. For MapNotify that byte means nothing, and callers look only at its
                // type.
                const Event event{type, reinterpret_cast<xcb_key_press_event_t*>(e)->detail};
                free(e);
                if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
                    type == XCB_BUTTON_RELEASE || type == XCB_MAP_NOTIFY) {
                    return event;
                }
            }
            // The cast cuts off fractions: with 0.9 ms left the count is 0 and the wait ends,
            // instead of spinning on polls with a zero timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()));
        }
    }
    // Events of other types that arrive before the wanted one are dropped.
    void wait_for(std::uint8_t type) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (auto event = next_event(deadline)) {
            if (event->type == type) return;
        }
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

class XTestInjectorTest : public ::testing::Test {
protected:
    // The order matters: the injector and the window both need the running server. A failed ASSERT
    // ends SetUp, and gtest then does not run the test body.
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        auto injector = create_input_injector();
        ASSERT_TRUE(injector.ok()) << injector.error().message;
        injector_ = std::move(*injector);
        window_ = std::make_unique<TestWindow>();
        ASSERT_TRUE(window_->ok());
    }

    // The span points into the initializer list's temporary array, which lives only until the call
    // is over.
    void inject(std::initializer_list<InputRecord> records) {
        injector_->inject(std::span<const InputRecord>(records.begin(), records.size()));
    }

    // The keysyms of the key that one press and release reached the window with.
    std::vector<std::uint32_t> keysyms_of_one_key() {
        // Exactly two events also proves that no modifier was pressed around the key. The mapping
        // is read after the release, so a key that was given a keysym for typing must still carry
        // it then.
        const auto events = window_->events_before_sentinel(*injector_);
        EXPECT_EQ(events.size(), 2u);
        if (events.size() != 2) return {};
        EXPECT_EQ(events[0].type, XCB_KEY_PRESS);
        EXPECT_EQ(events[1], (Event{XCB_KEY_RELEASE, events[0].detail}));
        return window_->keysyms(events[0].detail);
    }

    // Wide enough for two monitors of 1920x1080 side by side. It is declared first and so
    // destroyed last, after the injector and the window have let go of their connections.
    test::Xvfb xvfb_{"3840x1080x24"};
    std::unique_ptr<InputInjector> injector_;
    std::unique_ptr<TestWindow> window_;
};

// Accepts the keysym at any level of the key, since a keypad digit, for one, usually sits behind
// Num Lock and not at index 0.
bool contains(const std::vector<std::uint32_t>& keysyms, std::uint32_t keysym) {
    return std::find(keysyms.begin(), keysyms.end(), keysym) != keysyms.end();
}

TEST_F(XTestInjectorTest, TheVirtualScreenIsTheRootWindow) {
    const VirtualScreen screen = injector_->virtual_screen();
    EXPECT_EQ(screen.x, 0);
    EXPECT_EQ(screen.y, 0);
    EXPECT_EQ(screen.width, 3840);
    EXPECT_EQ(screen.height, 1080);
}

// Follows a position through both conversions: from 16 bits across one monitor to the absolute
// range across the whole virtual screen, and from there to a pixel.
TEST_F(XTestInjectorTest, AbsoluteMovesLandOnTheMonitorPixelTheHeadsetPointedAt) {
    const VirtualScreen screen = injector_->virtual_screen();
    struct Case {
        MonitorRect monitor;
        std::uint16_t x, y;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 0, 0},
        {{0, 0, 1920, 1080}, 65535, 65535},
        {{1920, 0, 3840, 1080}, 0, 0},
        {{1920, 0, 3840, 1080}, 65535, 65535},
        {{1920, 0, 3840, 1080}, 32768, 16384},
    };
    for (const Case& c : cases) {
        const std::int32_t nx = absolute_coordinate(c.monitor.left, c.monitor.right, screen.x, screen.width, c.x);
        const std::int32_t ny = absolute_coordinate(c.monitor.top, c.monitor.bottom, screen.y, screen.height, c.y);
        inject({InputRecord::mouse_event(nx, ny, 0, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk)});
        // The right and bottom edges are exclusive, hence the -1: 65535 on the second monitor
        // gives 1920 + 1919 = 3839, the last column. For 32768 it is 1920 + 959.51, rounded to
        // 2880, and 16384 down the height is 269.75, rounded to 270.
        const double px = c.monitor.left + (c.monitor.right - c.monitor.left - 1) * c.x / 65535.0;
        const double py = c.monitor.top + (c.monitor.bottom - c.monitor.top - 1) * c.y / 65535.0;
        const TestWindow::Position expected{std::lround(px), std::lround(py)};
        EXPECT_EQ(window_->pointer_once_at(expected), expected)
            << c.x << "," << c.y << " on the monitor at " << c.monitor.left;
    }
}

TEST_F(XTestInjectorTest, RelativeMovesShiftThePointer) {
    // A quarter of the width of 3840 and half of the height of 1080, so the pointer starts at
    // (960, 540). The start is asserted first because the relative result depends on it.
    inject({InputRecord::mouse_event(65535 / 4, 32768, 0,
                                     kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk)});
    const TestWindow::Position start{960, 540};
    ASSERT_EQ(window_->pointer_once_at(start), start);
    // Without the absolute flag the numbers are pixels to add, with y growing downwards: 960 + 3
    // and 540 - 2.
    inject({InputRecord::mouse_event(3, -2, 0, kMouseEventMove)});
    const TestWindow::Position moved{963, 538};
    EXPECT_EQ(window_->pointer_once_at(moved), moved);
}

TEST_F(XTestInjectorTest, ButtonsReachTheWindowAsTheirXButtons) {
    struct Case {
        std::uint32_t down, up;
        std::int32_t data;
        std::uint8_t button;
    };
    // X uses buttons 4 to 7 for the wheels, so the two extra buttons come out as 8 and 9. They
    // share their flags, and only the data field tells them apart.
    const Case cases[] = {
        {kMouseEventLeftDown, kMouseEventLeftUp, 0, 1},   {kMouseEventMiddleDown, kMouseEventMiddleUp, 0, 2},
        {kMouseEventRightDown, kMouseEventRightUp, 0, 3}, {kMouseEventXDown, kMouseEventXUp, kXButton1, 8},
        {kMouseEventXDown, kMouseEventXUp, kXButton2, 9},
    };
    for (const Case& c : cases) {
        inject({InputRecord::mouse_event(0, 0, c.data, c.down), InputRecord::mouse_event(0, 0, c.data, c.up)});
        const auto events = window_->events_before_sentinel(*injector_);
        EXPECT_EQ(events, (std::vector<Event>{{XCB_BUTTON_PRESS, c.button}, {XCB_BUTTON_RELEASE, c.button}}))
            << "button " << int(c.button);
    }
}

// X core events have no wheel amount: a notch is a press and release of a wheel button, so
// clicks(4, 2) is four events.
std::vector<Event> clicks(std::uint8_t button, int count) {
    std::vector<Event> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({XCB_BUTTON_PRESS, button});
        out.push_back({XCB_BUTTON_RELEASE, button});
    }
    return out;
}

TEST_F(XTestInjectorTest, WheelsClickOncePerNotchAndKeepTheRest) {
    struct Case {
        std::uint32_t flag;
        std::int32_t amount;
        std::vector<Event> expected;
    };
    // One notch is 120. Buttons 4 and 5 are up and down, 6 and 7 left and right. The rows share
    // one injector, and what is left of a notch carries over to the next row, so their order is
    // part of the test. The first four rows are whole notches and leave nothing behind.
    const std::vector<Case> cases = {
        {kMouseEventWheel, 240, clicks(4, 2)},
        {kMouseEventWheel, -120, clicks(5, 1)},
        {kMouseEventHWheel, 120, clicks(7, 1)},
        {kMouseEventHWheel, -240, clicks(6, 2)},
        {kMouseEventWheel, 60, {}},
        {kMouseEventWheel, 90, clicks(4, 1)},    // 60 + 90: one notch, 30 left
        {kMouseEventWheel, -150, clicks(5, 1)},  // 30 - 150 = -120
    };
    for (const Case& c : cases) {
        inject({InputRecord::mouse_event(0, 0, c.amount, c.flag)});
        EXPECT_EQ(window_->events_before_sentinel(*injector_), c.expected) << c.amount;
    }
}

TEST_F(XTestInjectorTest, VirtualKeysReachTheWindowAsTheirKeys) {
    struct Case {
        std::uint16_t vk;
        bool extended;
        std::uint32_t keysym;
    };
    // The extended flag separates keys that share a virtual key, such as the main Return and the
    // keypad's Enter. Keysyms of printable Latin-1 characters equal their character codes.
    const Case cases[] = {
        {'A', false, 'a'},           {'7', false, '7'},         {kVkReturn, false, 0xFF0D},
        {kVkReturn, true, 0xFF8D},                                                            // KP_Enter
        {kVkControl, false, 0xFFE3},                                                          // Control_L
        {kVkControl, true, 0xFFE4},                                                           // Control_R
        {kVkMenu, true, 0xFFEA},                                                              // Alt_R
        {kVkRShift, false, 0xFFE2},                                                           // Shift_R
        {kVkLeft, true, 0xFF51},     {kVkDelete, true, 0xFFFF}, {kVkNumpad5, false, 0xFFB5},  // KP_5
        {kVkF5, false, 0xFFC2},      {kVkF13, false, 0xFFCA},  // on no key of this keyboard: a spare key takes it
        {kVkOemComma, false, ','},
    };
    for (const Case& c : cases) {
        // The flag goes on the release as well as the press; otherwise the release could name the
        // other key of the pair.
        const std::uint32_t ext = c.extended ? kKeyEventExtendedKey : 0;
        inject({InputRecord::key_event(c.vk, 0, ext), InputRecord::key_event(c.vk, 0, ext | kKeyEventKeyUp)});
        const auto keysyms = keysyms_of_one_key();
        EXPECT_TRUE(contains(keysyms, c.keysym)) << "vk " << c.vk << " extended " << c.extended;
    }
}

TEST_F(XTestInjectorTest, ScanCodesAreTheKeycodesOfTheKeyboard) {
    const std::uint16_t a = injector_->scan_code('A');
    // Both bounds are asserted before the value is narrowed to a keycode; zero is the answer for a
    // key that is not there.
    ASSERT_NE(a, 0);
    ASSERT_LT(a, 256);
    EXPECT_EQ(window_->keysyms(static_cast<std::uint8_t>(a)).at(0), static_cast<std::uint32_t>('a'));
    // Injecting F13 works through a spare key, but the lookup by itself reports only keys that the
    // keyboard has.
    EXPECT_EQ(injector_->scan_code(kVkF13), 0) << "no key carries F13";
    EXPECT_EQ(injector_->scan_code(0xFF), 0) << "not a key";
}

TEST_F(XTestInjectorTest, CharactersAreTypedThroughTheirKeysyms) {
    struct Case {
        std::vector<std::uint16_t> units;
        std::uint32_t keysym;
    };
    // A Latin-1 character is its own keysym; others are 0x01000000 plus the code point. For the
    // pair, 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600, hence 0x0101F600.
    const Case cases[] = {
        {{0x00E9}, 0x00E9},              // é, a Latin-1 keysym
        {{'a'}, 'a'},                    // on its own key
        {{'A'}, 'A'},                    // needs Shift on its own key: a spare key instead
        {{0x20AC}, 0x010020AC},          // €
        {{0xD83D, 0xDE00}, 0x0101F600},  // a surrogate pair: one character
    };
    for (const Case& c : cases) {
        std::vector<InputRecord> records;
        for (std::uint16_t unit : c.units) records.push_back(InputRecord::key_event(0, unit, kKeyEventUnicode));
        // All units go down before the first goes up, so the halves of a pair are neighbours both
        // times. The four records of a pair must still come out as a single press and release.
        for (std::uint16_t unit : c.units) {
            records.push_back(InputRecord::key_event(0, unit, kKeyEventUnicode | kKeyEventKeyUp));
        }
        injector_->inject(records);
        const auto keysyms = keysyms_of_one_key();
        ASSERT_FALSE(keysyms.empty());
        // No modifier is held, so a client would read the first keysym; finding the character at a
        // higher level would not be enough.
        EXPECT_EQ(keysyms[0], c.keysym) << std::hex << c.keysym;
    }
}

// A client looks up the keysym when it handles the event, perhaps after more has been typed. If
// one spare key were rebound for each character, the earlier ones would then read as the last.
TEST_F(XTestInjectorTest, CharactersTypedInARowKeepTheirOwnKeys) {
    inject({InputRecord::key_event(0, 0x00E9, kKeyEventUnicode),
            InputRecord::key_event(0, 0x00E9, kKeyEventUnicode | kKeyEventKeyUp),
            InputRecord::key_event(0, 0x00E8, kKeyEventUnicode),
            InputRecord::key_event(0, 0x00E8, kKeyEventUnicode | kKeyEventKeyUp),
            InputRecord::key_event(0, 0x00E9, kKeyEventUnicode),
            InputRecord::key_event(0, 0x00E9, kKeyEventUnicode | kKeyEventKeyUp)});
    const auto events = window_->events_before_sentinel(*injector_);
    // Presses are at 0, 2 and 4. The size is asserted because the lines below index into the list.
    ASSERT_EQ(events.size(), 6u);
    // Read after all three were typed: each key still carries the character it typed.
    EXPECT_EQ(window_->keysyms(events[0].detail).at(0), 0x00E9u);
    EXPECT_EQ(window_->keysyms(events[2].detail).at(0), 0x00E8u);
    EXPECT_NE(events[0].detail, events[2].detail);
    EXPECT_EQ(events[4].detail, events[0].detail) << "é reuses its key";
}

}  // namespace
}  // namespace veilcast
