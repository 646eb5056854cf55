// Times the composition on the GPU: timestamp queries around it on the capture's Direct3D 11
// device (Windows). Linux composes on the CPU: there is no GPU time, and its timer reads NaN.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "video/capture.hpp"

namespace veilcast {

class GpuTimer {
public:
    virtual ~GpuTimer() = default;
    virtual void begin() = 0;  // before the composition
    virtual void end() = 0;    // after it
    // Milliseconds between begin and end, or NaN when the GPU cannot tell (a disjoint interval,
    // a failed or timed-out query, a frequency of 0).
    virtual double read_ms() = 0;
};

// The timer for the capture's device; an error when its queries cannot be created.
Result<std::unique_ptr<GpuTimer>> create_gpu_timer(ID3D11Device* device);

}  // namespace veilcast
