// Keyboard and mouse injection: the headset's INPUT and GAMEPAD plaintexts turned into input
// records (the fields of the Windows INPUT records, kept portable), handed to the platform's
// injector one batch per message, and everything still held released when a session ends.
// Runs on the receive loop thread only; no locks, no allocation per message.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "net/peripheral_sinks.hpp"

namespace veilcast {

// Mouse record flags (the values of the Windows MOUSEEVENTF_* flags).
inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventXDown = 0x0080;
inline constexpr std::uint32_t kMouseEventXUp = 0x0100;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventHWheel = 0x1000;
inline constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;
// mouse_data of the extra buttons (XBUTTON1, XBUTTON2).
inline constexpr std::int32_t kXButton1 = 1;
inline constexpr std::int32_t kXButton2 = 2;

// Keyboard record flags (the values of the Windows KEYEVENTF_* flags).
inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;

enum class InputType : std::uint8_t { Mouse, Keyboard };

struct MouseInput {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouse_data = 0;  // signed wheel amount, or the extra button
    std::uint32_t flags = 0;
    bool operator==(const MouseInput&) const = default;
};

struct KeyboardInput {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;  // the UTF-16 code unit for a character event
    std::uint32_t flags = 0;
    bool operator==(const KeyboardInput&) const = default;
};

// One input record; only the member of its type is meaningful.
struct InputRecord {
    InputType type = InputType::Mouse;
    MouseInput mouse;
    KeyboardInput keyboard;

    static InputRecord mouse_event(std::int32_t dx, std::int32_t dy, std::int32_t mouse_data, std::uint32_t flags) {
        return InputRecord{InputType::Mouse, MouseInput{dx, dy, mouse_data, flags}, {}};
    }
    static InputRecord key_event(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
        return InputRecord{InputType::Keyboard, {}, KeyboardInput{vk, scan, flags}};
    }
    bool operator==(const InputRecord&) const = default;
};

// Pointer move, five buttons, two wheels and up to 32 key events.
inline constexpr std::size_t kMaxKeyEvents = 32;
inline constexpr std::size_t kMaxInputBatch = 1 + 5 + 2 + kMaxKeyEvents;

// The virtual desktop: origin and size of the rectangle that spans every monitor.
struct VirtualScreen {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The streamed monitor in virtual-desktop coordinates; right and bottom are exclusive.
struct MonitorRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// The platform's input injection.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Injects the records in order as one uninterrupted sequence. Failures (the secure desktop
    // is active, for instance) are not reported: the input is simply lost.
    virtual void inject(std::span<const InputRecord> records) = 0;
    virtual VirtualScreen virtual_screen() = 0;
    // The scan code of a virtual key in the current keyboard layout, 0 when it has none.
    virtual std::uint16_t scan_code(std::uint16_t vk) = 0;
};

// The platform's injector: SendInput on Windows, XTest on Linux (an error without an X display).
Result<std::unique_ptr<InputInjector>> create_input_injector();

// The receive loop's input sink over the platform's injector, owning it.
std::unique_ptr<InputSink> make_input_sink(std::unique_ptr<InputInjector> injector, MonitorRect monitor);

// What the receive loop keeps about the headset's input. The injector must outlive it.
class InputState final : public InputSink {
public:
    InputState(InputInjector& injector, MonitorRect monitor);

    // An INPUT plaintext (19 + 5 * n bytes, n at most 32, as the receive loop checks; anything
    // shorter than its key events is ignored). Injects pointer move, buttons, wheels and keys in
    // one call; when the message carried key events, answers the key acknowledgement (the next
    // key sequence) for the STATUS.
    std::optional<std::uint32_t> on_input(ByteView plaintext) override;

    // The relative-mouse running totals of a GAMEPAD plaintext; shorter than 24 bytes changes
    // nothing.
    void on_gamepad_mouse(ByteView plaintext) override;

    // Session end: one batch of up records for the held buttons and keys; then the buttons,
    // held keys, wheel totals and last position are forgotten.
    void release_all() override;

    // At a new session and at a session ended by "timeout" or "bye".
    void forget_mouse_totals() override;

    // A new session numbers its key events from 0, like the acknowledgement the host sends, so
    // the expected sequence restarts there rather than skipping the new session's first events.
    void start_session() override;

    std::uint32_t next_key_sequence() const { return next_key_sequence_; }

private:
    class Batch;
    void add_pointer(Batch& batch, std::uint16_t x, std::uint16_t y);
    void add_buttons(Batch& batch, std::uint8_t buttons);
    void add_wheels(Batch& batch, std::int32_t vertical, std::int32_t horizontal);
    void add_key(Batch& batch, std::uint16_t vk, std::uint16_t character, std::uint8_t flags);

    // (virtual-key code, extended) pairs pressed and not released: index vk * 2 + extended.
    static constexpr std::size_t kKeySlots = 256 * 2;

    InputInjector& injector_;
    MonitorRect monitor_;
    bool position_valid_ = false;
    std::uint16_t last_x_ = 0;
    std::uint16_t last_y_ = 0;
    std::uint8_t last_buttons_ = 0;
    bool wheel_totals_known_ = false;
    std::int32_t last_vertical_ = 0;
    std::int32_t last_horizontal_ = 0;
    std::bitset<kKeySlots> held_keys_;
    std::uint32_t next_key_sequence_ = 0;
    bool mouse_totals_known_ = false;
    std::int32_t last_mouse_x_ = 0;
    std::int32_t last_mouse_y_ = 0;
};

// The absolute coordinate (0..65535 across the virtual desktop) of position p (0..65535 across
// the monitor) on one axis; halves round away from zero.
std::int32_t absolute_coordinate(std::int32_t monitor_low, std::int32_t monitor_high, std::int32_t screen_origin,
                                 std::int32_t screen_size, std::uint16_t p);

}  // namespace veilcast
