// What the receive loop feeds with the headset's authenticated input: the keyboard-and-mouse sink
// and the gamepad sink. The loop declares them; the peripherals implement them, and the session
// hands them to the loop (tests hand in recorders). Both are called on the "rx" thread only and
// must not block: they inject or queue, and return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/bytes.hpp"
#include "net/protocol.hpp"

namespace veilcast {

class InputSink {
public:
    virtual ~InputSink() = default;
    // An INPUT plaintext whose size the loop checked; the key acknowledgement (the next key
    // sequence) for the STATUS when it carried key events.
    virtual std::optional<std::uint32_t> on_input(ByteView plaintext) = 0;
    // The relative-mouse running totals of a GAMEPAD plaintext.
    virtual void on_gamepad_mouse(ByteView plaintext) = 0;
    // A new session starts: key events are numbered from 0 again.
    virtual void start_session() = 0;
    // The session ended: everything held is released.
    virtual void release_all() = 0;
    // At a new session and at a session ended by "timeout" or "bye".
    virtual void forget_mouse_totals() = 0;
};

class GamepadSink {
public:
    virtual ~GamepadSink() = default;
    // One authenticated GAMEPAD message of the current session (index, connected flag, report).
    virtual void on_gamepad(const GamepadMessage& message) = 0;
    // The session ended: every plugged virtual controller is unplugged.
    virtual void unplug_all() = 0;
};

// Sends one RUMBLE to the current session (dropped when there is none); safe from any thread.
// The gamepad sink's way back to the headset.
using RumbleSender = std::function<void(const RumbleMessage&)>;

// What the receive thread owns: either may be missing (no injector on this system, no virtual
// gamepad), and the loop then drops what would have gone there.
struct PeripheralSinks {
    std::unique_ptr<InputSink> input;
    std::unique_ptr<GamepadSink> gamepads;
};

}  // namespace veilcast
