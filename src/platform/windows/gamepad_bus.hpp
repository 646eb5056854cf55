// The virtual gamepad bus driver through SetupAPI and overlapped device I/O controls.
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>

#include "peripherals/gamepad_bus.hpp"

namespace veilcast {

std::unique_ptr<BusDriver> create_bus_driver();

// Waits at most `limit` for the overlapped request on `file` (its event in `overlapped`) to
// complete; one still pending then is cancelled, its end waited for, and the error is
// "no answer within {limit} ms" (timed out).
BusStatus finish_within(HANDLE file, OVERLAPPED& overlapped, std::chrono::milliseconds limit);

}  // namespace veilcast
