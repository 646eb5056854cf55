// Where the receive loop hands the headset's gamepad states: the virtual-controller manager, once
// it exists. Until then the host runs without a sink and gamepad states go nowhere (the relative
// mouse they may carry is still injected by the input state).
#pragma once

#include "net/protocol.hpp"

namespace veilcast {

class GamepadSink {
public:
    virtual ~GamepadSink() = default;
    // One authenticated GAMEPAD message of the current session (index, connected flag, report).
    virtual void on_gamepad(const GamepadMessage& message) = 0;
    // The session ended: every plugged virtual controller is unplugged.
    virtual void unplug_all() = 0;
};

}  // namespace veilcast
