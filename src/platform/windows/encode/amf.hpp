// AmfEncoder: the Encoder over AMD's AMF runtime, through the AMF vendor layer, reading NV12
// textures from its own Nv12Converter. Tried only when asked for with --encoder amf.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "encoder/encoder.hpp"
#include "platform/windows/encode/nv12.hpp"

namespace veilcast {

// The text of a vendor-layer status, e.g. "amfrt64.dll not found (no AMD driver)" or
// "AMF_RESULT 1".
std::string amf_status_text(int status);

using Nv12ConverterFactory =
    std::function<Result<std::unique_ptr<Nv12Converter>>(const TextureTarget& source, std::uint32_t fps)>;

// Opens AMF for `codec` on the target's device with a converter of the target's BGRA texture
// (`create_converter` is Nv12Converter::create outside the tests), refusing a configuration of
// another size than the target's. The caller makes the probe.
Result<std::unique_ptr<Encoder>> open_amf_encoder(Codec codec, const EncoderConfig& config, const FrameTarget& target,
                                                  const Nv12ConverterFactory& create_converter);

}  // namespace veilcast
