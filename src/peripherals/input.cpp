/*
 * Turns the headset's input messages into mouse and keyboard records for the injector. Messages
 * carry current states and running totals rather than single changes, so each one is compared with
 * the remembered state and only the differences become records. An input message gathers its
 * records in one batch and injects them together, while relative mouse motion is injected
 * directly. Key events carry sequence numbers, so repeated ones are applied once and acknowledged
 * again. The same remembered state lets everything still held be released when a session ends.
 */
#include "peripherals/input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veilcast {

namespace {

// INPUT plaintext: x, y, flags, buttons, vertical and horizontal wheel totals, first key
// sequence, n, then n key events of 5 bytes.
constexpr std::size_t kInputHeader = 19;
constexpr std::size_t kKeyEventSize = 5;
// GAMEPAD plaintext: relative-mouse totals at 16 and 20.
constexpr std::size_t kGamepadWithMouse = 24;

constexpr std::uint8_t kPositionValid = 0x01;
constexpr std::uint8_t kButtonMask = 0x1F;

constexpr std::int32_t kMaxWheelStep = 6000;
constexpr std::int32_t kMaxMouseStep = 4000;

struct ButtonEvents {
    std::uint32_t down;
    std::uint32_t up;
    std::int32_t mouse_data;
};
// Bits 0..4 of the buttons byte: left, right, middle, first and second extra button.
constexpr std::array<ButtonEvents, 5> kButtons{{
    {kMouseEventLeftDown, kMouseEventLeftUp, 0},
    {kMouseEventRightDown, kMouseEventRightUp, 0},
    {kMouseEventMiddleDown, kMouseEventMiddleUp, 0},
    {kMouseEventXDown, kMouseEventXUp, kXButton1},
    {kMouseEventXDown, kMouseEventXUp, kXButton2},
}};

// The difference of two running totals; a total that wraps past the 32-bit range still gives
// the small step it made.
std::int32_t total_step(std::int32_t now, std::int32_t before, std::int32_t limit) {
    // Subtracting as unsigned avoids signed overflow: from 2147483647 to -2147483647 the result is
    // 2. Since callers store the new total whole, whatever the clamp cuts off is not made up
    // later.
    const auto step = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(before));
    return std::clamp(step, -limit, limit);
}

// Each virtual key has two neighbouring slots: key 65 uses 130, or 131 when extended. The release
// code reverses this with slot / 2 and slot % 2.
std::size_t key_slot(std::uint16_t vk, bool extended) { return static_cast<std::size_t>(vk) * 2 + (extended ? 1 : 0); }

std::int32_t load_i32le(const std::uint8_t* p) { return static_cast<std::int32_t>(load_u32le(p)); }

}  // namespace

// The records of one message, in a fixed array on the receive loop's stack.
class InputState::Batch {
public:
    void add(const InputRecord& record) {
        // The capacity of 40 matches the most one message can add (1 move, 5 buttons, 2 wheels, 32
        // keys); a record beyond it would be dropped, not written past the end.
        if (count_ < records_.size()) records_[count_++] = record;
    }
    bool empty() const { return count_ == 0; }
    std::span<const InputRecord> records() const { return {records_.data(), count_}; }

private:
    std::array<InputRecord, kMaxInputBatch> records_{};
    std::size_t count_ = 0;
};

std::int32_t absolute_coordinate(std::int32_t monitor_low, std::int32_t monitor_high, std::int32_t screen_origin,
                                 std::int32_t screen_size, std::uint16_t p) {
    // The exclusive high edge makes p = 65535 land on the last pixel. For a monitor from 1920 to
    // 3840 on a desktop of width 3840 at origin 0, p = 0 gives pixel 1920 and 1920 * 65535 / 3839,
    // rounded to 32776.
    const double pixel =
        static_cast<double>(monitor_low) + (static_cast<double>(monitor_high) - monitor_low - 1) * p / 65535.0;
    // Treating the size as at least 2 keeps the divisor at 1 or more, even for an empty screen.
    const double span = static_cast<double>(std::max(screen_size, 2)) - 1;
    const double value = std::round((pixel - screen_origin) * 65535.0 / span);
    if (std::isnan(value)) return 0;
    // Bounded to the 32-bit range first, since casting a larger double would be undefined; a
    // position outside the desktop then ends at 0 or 65535.
    const double bounded = std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return std::clamp(static_cast<std::int32_t>(bounded), 0, 65535);
}

InputState::InputState(InputInjector& injector, MonitorRect monitor) : injector_(injector), monitor_(monitor) {}

std::optional<std::uint32_t> InputState::on_input(ByteView plaintext) {
    if (plaintext.size() < kInputHeader) return std::nullopt;
    const std::uint8_t* p = plaintext.data();
    const std::size_t n = p[18];
    // Checked before any state changes, so a message cut short leaves no half-applied input. With
    // n = 2 at least 29 bytes are needed.
    if (n > kMaxKeyEvents || plaintext.size() < kInputHeader + kKeyEventSize * n) return std::nullopt;

    Batch batch;
    // The move is added ahead of the buttons, so a click in the same message lands at the new
    // position.
    if ((p[4] & kPositionValid) != 0) add_pointer(batch, load_u16le(p), load_u16le(p + 2));
    add_buttons(batch, p[5]);
    add_wheels(batch, load_i32le(p + 6), load_i32le(p + 10));

    const std::uint32_t first = load_u32le(p + 14);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t seq = first + static_cast<std::uint32_t>(i);
        // Events the headset repeats until acknowledged are applied once.
        if (static_cast<std::int32_t>(seq - next_key_sequence_) < 0) continue;
        next_key_sequence_ = seq + 1;
        const std::uint8_t* event = p + kInputHeader + kKeyEventSize * i;
        add_key(batch, load_u16le(event), load_u16le(event + 2), event[4]);
    }

    if (!batch.empty()) injector_.inject(batch.records());
    // A message made up only of repeats is still acknowledged, so the headset can stop resending
    // them.
    if (n == 0) return std::nullopt;
    return next_key_sequence_;
}

void InputState::add_pointer(Batch& batch, std::uint16_t x, std::uint16_t y) {
    // An unchanged position adds no record, unless the stored one was forgotten at a session end.
    if (position_valid_ && last_x_ == x && last_y_ == y) return;
    // Asked for at each move, so the conversion uses the screen layout the injector reports at
    // that moment.
    const VirtualScreen screen = injector_.virtual_screen();
    const std::int32_t nx = absolute_coordinate(monitor_.left, monitor_.right, screen.x, screen.width, x);
    const std::int32_t ny = absolute_coordinate(monitor_.top, monitor_.bottom, screen.y, screen.height, y);
    batch.add(InputRecord::mouse_event(nx, ny, 0, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk));
    position_valid_ = true;
    last_x_ = x;
    last_y_ = y;
}

void InputState::add_buttons(Batch& batch, std::uint8_t buttons) {
    const std::uint8_t held = buttons & kButtonMask;
    // The XOR leaves the bits that differ: from 0x01 to 0x03 it gives 0x02, a right button press
    // with the left still held.
    const std::uint8_t changed = held ^ last_buttons_;
    for (std::size_t bit = 0; bit < kButtons.size(); ++bit) {
        if ((changed & (1u << bit)) == 0) continue;
        const ButtonEvents& button = kButtons[bit];
        const bool down = (held & (1u << bit)) != 0;
        batch.add(InputRecord::mouse_event(0, 0, button.mouse_data, down ? button.down : button.up));
    }
    last_buttons_ = held;
}

void InputState::add_wheels(Batch& batch, std::int32_t vertical, std::int32_t horizontal) {
    // The first totals after start or after a session end are only a reference.
    if (wheel_totals_known_) {
        // A total going from 100 to 220 gives one record of 120. Both totals are stored below even
        // when no record is made, so the next message is measured from here.
        if (vertical != last_vertical_) {
            batch.add(
                InputRecord::mouse_event(0, 0, total_step(vertical, last_vertical_, kMaxWheelStep), kMouseEventWheel));
        }
        if (horizontal != last_horizontal_) {
            batch.add(InputRecord::mouse_event(0, 0, total_step(horizontal, last_horizontal_, kMaxWheelStep),
                                               kMouseEventHWheel));
        }
    }
    last_vertical_ = vertical;
    last_horizontal_ = horizontal;
    wheel_totals_known_ = true;
}

void InputState::add_key(Batch& batch, std::uint16_t vk, std::uint16_t character, std::uint8_t flags) {
    const bool release = (flags & kKeyRelease) != 0;
    if ((flags & kKeyCharacter) != 0) {
        // Characters are typed, not held: they are never tracked for the release.
        batch.add(InputRecord::key_event(0, character, kKeyEventUnicode | (release ? kKeyEventKeyUp : 0)));
        return;
    }
    // The upper limit also keeps the slot index within the 512 bits of the held-key set.
    if (vk == 0 || vk > 254) return;
    const bool extended = (flags & kKeyExtended) != 0;
    const std::uint32_t extended_flag = extended ? kKeyEventExtendedKey : 0;
    // A repeated press sets the same bit again but still adds its own record, so key repeat
    // reaches the system while one release is enough.
    held_keys_.set(key_slot(vk, extended), !release);
    batch.add(InputRecord::key_event(vk, injector_.scan_code(vk),
                                     release ? (kKeyEventKeyUp | extended_flag) : extended_flag));
}

void InputState::on_gamepad_mouse(ByteView plaintext) {
    if (plaintext.size() < kGamepadWithMouse) return;
    const std::int32_t x = load_i32le(plaintext.data() + 16);
    const std::int32_t y = load_i32le(plaintext.data() + 20);
    // Without an earlier total there is nothing to measure from, so the first message only sets
    // the reference and the pointer does not jump.
    if (mouse_totals_known_) {
        const std::int32_t dx = total_step(x, last_mouse_x_, kMaxMouseStep);
        const std::int32_t dy = total_step(y, last_mouse_y_, kMaxMouseStep);
        if (dx != 0 || dy != 0) {
            const InputRecord move = InputRecord::mouse_event(dx, dy, 0, kMouseEventMove);
            injector_.inject(std::span<const InputRecord>(&move, 1));
        }
    }
    last_mouse_x_ = x;
    last_mouse_y_ = y;
    mouse_totals_known_ = true;
}

void InputState::release_all() {
    // Button ups and key ups together: at most 5 + 508 records, more than one message's batch.
    std::array<InputRecord, kButtons.size() + kKeySlots> records{};
    std::size_t count = 0;
    for (std::size_t bit = 0; bit < kButtons.size(); ++bit) {
        if ((last_buttons_ & (1u << bit)) == 0) continue;
        records[count++] = InputRecord::mouse_event(0, 0, kButtons[bit].mouse_data, kButtons[bit].up);
    }
    // The slot number alone rebuilds the key and its extended flag, so a key held in both forms
    // gets two separate releases.
    for (std::size_t slot = 0; slot < kKeySlots; ++slot) {
        if (!held_keys_.test(slot)) continue;
        const auto vk = static_cast<std::uint16_t>(slot / 2);
        const std::uint32_t extended_flag = (slot % 2 != 0) ? kKeyEventExtendedKey : 0;
        records[count++] = InputRecord::key_event(vk, 0, kKeyEventKeyUp | extended_flag);
    }
    if (count > 0) injector_.inject(std::span<const InputRecord>(records.data(), count));

    // Cleared after the injection, so a second call finds nothing held and injects nothing. The
    // relative mouse totals and the key sequence are left as they are and have their own resets.
    last_buttons_ = 0;
    held_keys_.reset();
    wheel_totals_known_ = false;
    position_valid_ = false;
}

void InputState::forget_mouse_totals() { mouse_totals_known_ = false; }

// Resets only the key numbering; without it, a new session's events from 0 would look like repeats
// and be skipped.
void InputState::start_session() { next_key_sequence_ = 0; }

namespace {

// Ties the lifetime of the injector to the state that refers to it, and forwards each call to that
// state.
class OwningInputSink final : public InputSink {
public:
    OwningInputSink(std::unique_ptr<InputInjector> injector, MonitorRect monitor)
        : injector_(std::move(injector)), state_(*injector_, monitor) {}

    std::optional<std::uint32_t> on_input(ByteView plaintext) override { return state_.on_input(plaintext); }
    void on_gamepad_mouse(ByteView plaintext) override { state_.on_gamepad_mouse(plaintext); }
    void start_session() override { state_.start_session(); }
    void release_all() override { state_.release_all(); }
    void forget_mouse_totals() override { state_.forget_mouse_totals(); }

private:
    // Must stay declared before the state: members are built in this order and destroyed in
    // reverse, so the reference held by the state stays valid throughout.
    std::unique_ptr<InputInjector> injector_;
    InputState state_;
};

}  // namespace

std::unique_ptr<InputSink> make_input_sink(std::unique_ptr<InputInjector> injector, MonitorRect monitor) {
    return std::make_unique<OwningInputSink>(std::move(injector), monitor);
}

}  // namespace veilcast
