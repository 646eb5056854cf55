// The virtual gamepad bus driver through SetupAPI and overlapped device I/O controls.
#pragma once

#include <memory>

#include "peripherals/gamepad_bus.hpp"

namespace veilcast {

std::unique_ptr<BusDriver> create_bus_driver();

}  // namespace veilcast
