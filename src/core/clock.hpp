// Monotonic time. Rules that depend on time take an Instant argument so tests can drive them.
#pragma once

#include <chrono>

namespace veilcast {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

inline Instant now() { return Clock::now(); }

}  // namespace veilcast
