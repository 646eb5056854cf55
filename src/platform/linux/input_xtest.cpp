// Input injection with XTest on the X display: pointer motion, buttons and wheel clicks, and
// keys found through the keyboard mapping. Keysyms that no key carries (characters typed by
// the headset, F13 and up) are put on spare keycodes, which stay mapped while they are used.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/environment.hpp"
#include "core/format.hpp"
#include "peripherals/input.hpp"
#include "platform/linux/xcb_handles.hpp"

namespace veilcast {

namespace {

// X core-protocol buttons.
constexpr std::uint8_t kButtonLeft = 1;
constexpr std::uint8_t kButtonMiddle = 2;
constexpr std::uint8_t kButtonRight = 3;
constexpr std::uint8_t kButtonWheelUp = 4;
constexpr std::uint8_t kButtonWheelDown = 5;
constexpr std::uint8_t kButtonWheelLeft = 6;
constexpr std::uint8_t kButtonWheelRight = 7;
constexpr std::uint8_t kButtonBack = 8;
constexpr std::uint8_t kButtonForward = 9;

constexpr std::int32_t kWheelStep = 120;  // one notch of a Windows wheel
constexpr std::uint32_t kNoSymbol = 0;
// Keycodes left free for keysyms the keyboard lacks: several, so that characters typed in a
// row each keep their key until the clients have looked them up.
constexpr std::size_t kMaxSpareKeys = 8;

using xcb::Connection;
using xcb::Reply;

// The keysym of a Windows virtual-key code; the extended flag tells the right-hand Ctrl and
// Alt and the keypad's Enter from their main-block twins. 0 for codes without one.
std::uint32_t keysym_for_vk(std::uint16_t vk, bool extended) {
    if (vk >= 'A' && vk <= 'Z') return vk + ('a' - 'A');        // a..z
    if (vk >= '0' && vk <= '9') return vk;                      // 0..9
    if (vk >= 0x60 && vk <= 0x69) return 0xFFB0 + (vk - 0x60);  // KP_0..KP_9
    if (vk >= 0x70 && vk <= 0x87) return 0xFFBE + (vk - 0x70);  // F1..F24
    switch (vk) {
        case 0x08: return 0xFF08;                      // BackSpace
        case 0x09: return 0xFF09;                      // Tab
        case 0x0C: return 0xFF0B;                      // Clear
        case 0x0D: return extended ? 0xFF8D : 0xFF0D;  // KP_Enter, Return
        case 0x10: return 0xFFE1;                      // Shift_L
        case 0x11: return extended ? 0xFFE4 : 0xFFE3;  // Control_R, Control_L
        case 0x12: return extended ? 0xFFEA : 0xFFE9;  // Alt_R, Alt_L
        case 0x13: return 0xFF13;                      // Pause
        case 0x14: return 0xFFE5;                      // Caps_Lock
        case 0x1B: return 0xFF1B;                      // Escape
        case 0x20: return 0x0020;                      // space
        case 0x21: return 0xFF55;                      // Prior
        case 0x22: return 0xFF56;                      // Next
        case 0x23: return 0xFF57;                      // End
        case 0x24: return 0xFF50;                      // Home
        case 0x25: return 0xFF51;                      // Left
        case 0x26: return 0xFF52;                      // Up
        case 0x27: return 0xFF53;                      // Right
        case 0x28: return 0xFF54;                      // Down
        case 0x29: return 0xFF60;                      // Select
        case 0x2A: return 0xFF61;                      // Print
        case 0x2B: return 0xFF62;                      // Execute
        case 0x2C: return 0xFF61;                      // Print (the Print Screen key)
        case 0x2D: return 0xFF63;                      // Insert
        case 0x2E: return 0xFFFF;                      // Delete
        case 0x2F: return 0xFF6A;                      // Help
        case 0x5B: return 0xFFEB;                      // Super_L
        case 0x5C: return 0xFFEC;                      // Super_R
        case 0x5D: return 0xFF67;                      // Menu
        case 0x6A: return 0xFFAA;                      // KP_Multiply
        case 0x6B: return 0xFFAB;                      // KP_Add
        case 0x6C: return 0xFFAC;                      // KP_Separator
        case 0x6D: return 0xFFAD;                      // KP_Subtract
        case 0x6E: return 0xFFAE;                      // KP_Decimal
        case 0x6F: return 0xFFAF;                      // KP_Divide
        case 0x90: return 0xFF7F;                      // Num_Lock
        case 0x91: return 0xFF14;                      // Scroll_Lock
        case 0xA0: return 0xFFE1;                      // Shift_L
        case 0xA1: return 0xFFE2;                      // Shift_R
        case 0xA2: return 0xFFE3;                      // Control_L
        case 0xA3: return 0xFFE4;                      // Control_R
        case 0xA4: return 0xFFE9;                      // Alt_L
        case 0xA5: return 0xFFEA;                      // Alt_R
        case 0xA6: return 0x1008FF26;                  // XF86Back
        case 0xA7: return 0x1008FF27;                  // XF86Forward
        case 0xA8: return 0x1008FF29;                  // XF86Refresh
        case 0xA9: return 0x1008FF28;                  // XF86Stop
        case 0xAA: return 0x1008FF1B;                  // XF86Search
        case 0xAB: return 0x1008FF30;                  // XF86Favorites
        case 0xAC: return 0x1008FF18;                  // XF86HomePage
        case 0xAD: return 0x1008FF12;                  // XF86AudioMute
        case 0xAE: return 0x1008FF11;                  // XF86AudioLowerVolume
        case 0xAF: return 0x1008FF13;                  // XF86AudioRaiseVolume
        case 0xB0: return 0x1008FF17;                  // XF86AudioNext
        case 0xB1: return 0x1008FF16;                  // XF86AudioPrev
        case 0xB2: return 0x1008FF15;                  // XF86AudioStop
        case 0xB3: return 0x1008FF14;                  // XF86AudioPlay
        case 0xB4:
            return 0x1008FF19;  // XF86Mail
        // The punctuation keys as a US keyboard labels them.
        case 0xBA: return 0x003B;  // semicolon
        case 0xBB: return 0x003D;  // equal
        case 0xBC: return 0x002C;  // comma
        case 0xBD: return 0x002D;  // minus
        case 0xBE: return 0x002E;  // period
        case 0xBF: return 0x002F;  // slash
        case 0xC0: return 0x0060;  // grave
        case 0xDB: return 0x005B;  // bracketleft
        case 0xDC: return 0x005C;  // backslash
        case 0xDD: return 0x005D;  // bracketright
        case 0xDE: return 0x0027;  // apostrophe
        case 0xE2: return 0x003C;  // less (the key beside the left Shift)
        default: return kNoSymbol;
    }
}

// The keysym that types a character: the Latin-1 keysyms equal their code points, the others
// are Unicode keysyms. The control characters a keyboard types map to their keys.
std::uint32_t keysym_for_character(char32_t code) {
    switch (code) {
        case 0x08: return 0xFF08;  // BackSpace
        case 0x09: return 0xFF09;  // Tab
        case 0x0A:
        case 0x0D: return 0xFF0D;  // Return
        case 0x1B: return 0xFF1B;  // Escape
        case 0x7F: return 0xFFFF;  // Delete
        default: break;
    }
    if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code > 0x10FFFF) return kNoSymbol;
    if (code < 0x100) return code;
    return 0x01000000 + code;
}

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// The core keyboard mapping: keysyms_per_keycode keysyms for each keycode from min to max.
class Keymap {
public:
    bool load(xcb_connection_t* c) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        min_ = setup->min_keycode;
        max_ = setup->max_keycode;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, min_, static_cast<std::uint8_t>(max_ - min_ + 1)), nullptr));
        if (!reply || reply->keysyms_per_keycode == 0) return false;
        per_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const auto count = static_cast<std::size_t>(xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        syms_.assign(syms, syms + count);
        syms_.resize(static_cast<std::size_t>(max_ - min_ + 1) * per_, kNoSymbol);
        return true;
    }

    std::uint8_t per_keycode() const { return per_; }
    xcb_keycode_t min() const { return min_; }
    xcb_keycode_t max() const { return max_; }

    std::uint32_t at(xcb_keycode_t code, std::size_t column) const {
        if (code < min_ || code > max_ || column >= per_) return kNoSymbol;
        return syms_[static_cast<std::size_t>(code - min_) * per_ + column];
    }
    bool empty_key(xcb_keycode_t code) const {
        for (std::size_t column = 0; column < per_; ++column) {
            if (at(code, column) != kNoSymbol) return false;
        }
        return true;
    }
    void set(xcb_keycode_t code, const std::vector<xcb_keysym_t>& keysyms) {
        if (code < min_ || code > max_) return;
        std::copy(keysyms.begin(), keysyms.end(), syms_.begin() + static_cast<std::ptrdiff_t>(code - min_) * per_);
    }

    // The first key whose first column (or, with any_column, any column) holds the keysym.
    std::optional<xcb_keycode_t> find(std::uint32_t keysym, bool any_column) const {
        for (unsigned code = min_; code <= max_; ++code) {
            if (at(static_cast<xcb_keycode_t>(code), 0) == keysym) return static_cast<xcb_keycode_t>(code);
        }
        if (!any_column) return std::nullopt;
        for (unsigned code = min_; code <= max_; ++code) {
            for (std::size_t column = 1; column < per_; ++column) {
                if (at(static_cast<xcb_keycode_t>(code), column) == keysym) return static_cast<xcb_keycode_t>(code);
            }
        }
        return std::nullopt;
    }

private:
    xcb_keycode_t min_ = 8;
    xcb_keycode_t max_ = 8;
    std::uint8_t per_ = 0;
    std::vector<xcb_keysym_t> syms_;
};

class XTestInjector final : public InputInjector {
public:
    static Result<std::unique_ptr<InputInjector>> create();

    void inject(std::span<const InputRecord> records) override {
        if (records.empty() || xcb_connection_has_error(c())) return;
        drain_events();
        for (const InputRecord& record : records) {
            if (record.type == InputType::Mouse) {
                mouse(record.mouse);
            } else {
                keyboard(record.keyboard);
            }
        }
        xcb_flush(c());
    }

    VirtualScreen virtual_screen() override {
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), root_), nullptr));
        if (geometry) {
            width_ = geometry->width;
            height_ = geometry->height;
        }
        return VirtualScreen{0, 0, width_, height_};
    }

    std::uint16_t scan_code(std::uint16_t vk) override {
        drain_events();
        const std::uint32_t keysym = keysym_for_vk(vk, false);
        if (keysym == kNoSymbol) return 0;
        for (unsigned code = keymap_.min(); code <= keymap_.max(); ++code) {
            if (is_spare(static_cast<xcb_keycode_t>(code))) continue;
            for (std::size_t column = 0; column < keymap_.per_keycode(); ++column) {
                if (keymap_.at(static_cast<xcb_keycode_t>(code), column) == keysym)
                    return static_cast<std::uint16_t>(code);
            }
        }
        return 0;
    }

private:
    struct SpareKey {
        xcb_keycode_t code = 0;
        std::uint32_t keysym = kNoSymbol;  // what this injector put on it
        bool held = false;
        std::uint64_t last_use = 0;
    };

    XTestInjector(Connection connection, const xcb_screen_t& screen)
        : connection_(std::move(connection)),
          root_(screen.root),
          width_(screen.width_in_pixels),
          height_(screen.height_in_pixels) {}

    xcb_connection_t* c() const { return connection_.get(); }

    void find_spare_keys() {
        for (unsigned code = keymap_.max(); code >= keymap_.min() && spares_.size() < kMaxSpareKeys; --code) {
            if (keymap_.empty_key(static_cast<xcb_keycode_t>(code)))
                spares_.push_back(SpareKey{static_cast<xcb_keycode_t>(code)});
        }
    }

    bool is_spare(xcb_keycode_t code) const {
        return std::any_of(spares_.begin(), spares_.end(), [&](const SpareKey& s) { return s.code == code; });
    }

    // MappingNotify: another client (or this one) changed the keyboard. Spare keys that now hold
    // something this injector did not put there belong to someone else.
    void drain_events() {
        bool mapping_changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c())) {
            if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY &&
                reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD) {
                mapping_changed = true;
            }
            std::free(event);
        }
        if (!mapping_changed || !keymap_.load(c())) return;
        std::erase_if(spares_, [&](const SpareKey& s) {
            return !keymap_.empty_key(s.code) && keymap_.at(s.code, 0) != s.keysym;
        });
    }

    void fake(std::uint8_t type, std::uint8_t detail, xcb_window_t root = XCB_NONE, std::int16_t x = 0,
              std::int16_t y = 0) {
        xcb_test_fake_input(c(), type, detail, XCB_CURRENT_TIME, root, x, y, 0);
    }
    void click(std::uint8_t button) {
        fake(XCB_BUTTON_PRESS, button);
        fake(XCB_BUTTON_RELEASE, button);
    }

    static std::int16_t to_i16(double value) { return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0)); }

    void mouse(const MouseInput& m) {
        if (m.flags & kMouseEventMove) {
            if (m.flags & kMouseEventAbsolute) {
                // 0..65535 spans the screen from its first to its last pixel.
                const double x = std::round(std::clamp(m.dx, 0, 65535) * (std::max(width_, 1) - 1) / 65535.0);
                const double y = std::round(std::clamp(m.dy, 0, 65535) * (std::max(height_, 1) - 1) / 65535.0);
                fake(XCB_MOTION_NOTIFY, 0, root_, to_i16(x), to_i16(y));
            } else {
                fake(XCB_MOTION_NOTIFY, 1, XCB_NONE, to_i16(m.dx), to_i16(m.dy));
            }
        }
        const auto button = [&](std::uint32_t down, std::uint32_t up, std::uint8_t x_button) {
            if (m.flags & down) fake(XCB_BUTTON_PRESS, x_button);
            if (m.flags & up) fake(XCB_BUTTON_RELEASE, x_button);
        };
        button(kMouseEventLeftDown, kMouseEventLeftUp, kButtonLeft);
        button(kMouseEventRightDown, kMouseEventRightUp, kButtonRight);
        button(kMouseEventMiddleDown, kMouseEventMiddleUp, kButtonMiddle);
        if (m.mouse_data & kXButton1) button(kMouseEventXDown, kMouseEventXUp, kButtonBack);
        if (m.mouse_data & kXButton2) button(kMouseEventXDown, kMouseEventXUp, kButtonForward);
        if (m.flags & kMouseEventWheel) wheel(vertical_rest_, m.mouse_data, kButtonWheelUp, kButtonWheelDown);
        if (m.flags & kMouseEventHWheel) wheel(horizontal_rest_, m.mouse_data, kButtonWheelRight, kButtonWheelLeft);
    }

    // X wheels move in whole clicks: what is short of a notch waits for the next amount.
    void wheel(std::int32_t& rest, std::int32_t amount, std::uint8_t positive, std::uint8_t negative) {
        const std::int64_t total = static_cast<std::int64_t>(rest) + amount;
        const std::int64_t clicks = total / kWheelStep;
        rest = static_cast<std::int32_t>(total - clicks * kWheelStep);
        for (std::int64_t i = 0; i < std::abs(clicks); ++i) click(clicks > 0 ? positive : negative);
    }

    void keyboard(const KeyboardInput& k) {
        const bool up = (k.flags & kKeyEventKeyUp) != 0;
        if (k.flags & kKeyEventUnicode) {
            character(k.scan, up);
            return;
        }
        const std::uint32_t keysym = keysym_for_vk(k.vk, (k.flags & kKeyEventExtendedKey) != 0);
        if (keysym == kNoSymbol) return;
        press(keysym, true, up);
    }

    // UTF-16 code units; a pair of surrogates makes one character, in whatever order the
    // presses and releases of its halves come.
    void character(std::uint16_t unit, bool up) {
        std::uint16_t& pending = up ? pending_up_ : pending_down_;
        char32_t code = unit;
        if (is_high_surrogate(unit)) {
            pending = unit;
            return;
        }
        if (is_low_surrogate(unit)) {
            if (pending == 0) return;
            code = 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (unit - 0xDC00);
        }
        pending = 0;
        const std::uint32_t keysym = keysym_for_character(code);
        if (keysym == kNoSymbol) return;
        // Only a key that types the character without a modifier will do; else a spare key.
        press(keysym, false, up);
    }

    void press(std::uint32_t keysym, bool any_column, bool up) {
        const std::optional<xcb_keycode_t> code = keycode_for(keysym, any_column, !up);
        if (!code) return;
        fake(up ? XCB_KEY_RELEASE : XCB_KEY_PRESS, *code);
        for (SpareKey& spare : spares_) {
            if (spare.code == *code) spare.held = !up;
        }
    }

    std::optional<xcb_keycode_t> keycode_for(std::uint32_t keysym, bool any_column, bool allocate) {
        for (SpareKey& spare : spares_) {
            if (spare.keysym == keysym) {
                spare.last_use = ++use_clock_;
                return spare.code;
            }
        }
        if (auto code = keymap_.find(keysym, any_column); code && !is_spare(*code)) return code;
        if (!allocate || spares_.empty()) return std::nullopt;
        // The spare key used longest ago, preferring one that is not held down.
        const auto spare = std::min_element(spares_.begin(), spares_.end(), [](const SpareKey& a, const SpareKey& b) {
            return a.held != b.held ? !a.held : a.last_use < b.last_use;
        });
        std::vector<xcb_keysym_t> keysyms(keymap_.per_keycode(), kNoSymbol);
        keysyms[0] = keysym;
        if (keysyms.size() > 1) keysyms[1] = keysym;  // the same with Shift
        xcb_change_keyboard_mapping(c(), 1, spare->code, keymap_.per_keycode(), keysyms.data());
        keymap_.set(spare->code, keysyms);
        spare->keysym = keysym;
        spare->held = false;
        spare->last_use = ++use_clock_;
        return spare->code;
    }

    Connection connection_;
    xcb_window_t root_ = 0;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    Keymap keymap_;
    std::vector<SpareKey> spares_;
    std::uint64_t use_clock_ = 0;
    std::int32_t vertical_rest_ = 0;
    std::int32_t horizontal_rest_ = 0;
    std::uint16_t pending_down_ = 0;
    std::uint16_t pending_up_ = 0;
};

Result<std::unique_ptr<InputInjector>> XTestInjector::create() {
    const std::string display = env_var("DISPLAY").value_or("");
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get())) {
        if (display.empty()) return make_error("cannot open the X display: DISPLAY is not set");
        return make_error(format("cannot open the X display {}", display));
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection.get(), &xcb_test_id);
    if (!xtest || !xtest->present) return make_error("the X server has no XTEST extension");
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem <= 0) return make_error(format("the X display {} has no screen {}", display, screen_number));
    std::unique_ptr<XTestInjector> injector(new XTestInjector(std::move(connection), *roots.data));
    if (!injector->keymap_.load(injector->c())) return make_error("cannot read the X keyboard mapping");
    injector->find_spare_keys();
    return std::unique_ptr<InputInjector>(std::move(injector));
}

}  // namespace

Result<std::unique_ptr<InputInjector>> create_input_injector() { return XTestInjector::create(); }

}  // namespace veilcast
