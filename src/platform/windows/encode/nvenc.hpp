// NvencEncoder: the Encoder for NVIDIA GPUs over the NVENC vendor layer. It reads the composed
// BGRA texture directly (registered once with NVENC) and owns an 8 MiB output buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "encoder/encoder.hpp"

namespace veilcast {

// The text of a vendor-layer status, e.g. "nvEncodeAPI64.dll not found (no NVIDIA driver)" or
// "NVENCSTATUS 8".
std::string nvenc_status_text(int status);

// Opens NVENC for `codec` on the target's device, reading its BGRA texture. The encoder keeps
// the target. The caller makes the probe encoding.
Result<std::unique_ptr<Encoder>> open_nvenc_encoder(Codec codec, const EncoderConfig& config,
                                                    const FrameTarget& target);

}  // namespace veilcast
