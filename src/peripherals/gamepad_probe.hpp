// The gamepad test mode: a virtual controller plugged for a few seconds with the A button held
// and the left stick turning, every rumble event printed ("rumble: large {} small {}").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "peripherals/gamepad.hpp"

namespace veilcast {

struct GamepadTestTiming {
    Duration length = std::chrono::seconds(5);
    Duration interval = std::chrono::milliseconds(8);
};

using VirtualGamepadsFactory = std::function<std::unique_ptr<VirtualGamepads>(RumbleSender)>;

// The state sent at `elapsed`: A held, left stick (cos 3t, sin 3t) x 20000, the rest at rest.
GamepadMessage gamepad_test_state(Duration elapsed);

// Runs the test on the controllers `make` creates; the summary line, or the error when no
// controller is plugged after a state.
Result<std::string> run_gamepad_test(const VirtualGamepadsFactory& make, GamepadTestTiming timing = {});

}  // namespace veilcast
