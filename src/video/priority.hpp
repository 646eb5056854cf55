// Scheduling priorities for streaming: the CPU priority of the process and of the calling
// thread, the system timer resolution, and the GPU scheduling priority of the process and of
// the capture device. Every step may fail without stopping the stream; the names of the failed
// steps come back in order ("process priority", "thread priority", "GPU scheduling class",
// "GPU thread priority"). Windows runs all five steps; Linux has no priority class, no timer
// resolution to set and no GPU scheduling call, and only raises the calling thread.
#pragma once

#include <string>
#include <vector>

#include "encoder/frame_target.hpp"  // ID3D11Device

namespace veilcast {

// Acts on the calling thread (the session's, or the bench's). `d3d11_device` is the capture's
// Direct3D 11 device on Windows (null elsewhere). Empty when every step succeeded.
std::vector<std::string> raise_priorities(ID3D11Device* d3d11_device);

// "priority: could not set {names}" with the names joined by ", ".
std::string priority_failure_line(const std::vector<std::string>& failed);

}  // namespace veilcast
