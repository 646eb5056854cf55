// MfEncoder: the Encoder over a Media Foundation hardware encoder transform of the adapter that
// owns the captured monitor, driven asynchronously through its event generator and fed NV12
// textures from its own Nv12Converter, wrapped as DXGI surface samples. Opened and used on a
// thread in the multithreaded COM apartment (the "service" thread, the console's main thread),
// which the transform's activation needs.
#pragma once

#include <d3d11.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "encoder/encoder.hpp"
#include "platform/windows/encode/nv12.hpp"

namespace veilcast {

// The first hardware encoder found for a codec; no transform when none was listed.
struct FoundTransform {
    std::string name;  // the friendly name, or "hardware MFT"
    Microsoft::WRL::ComPtr<IMFTransform> transform;
};

// Where the encoder gets its transform and its converter: the system's by default; tests hand
// in a fake transform and a converter over fake video interfaces (Wine has neither).
struct MfSources {
    // The hardware encoders producing `subtype` on the adapter `luid`, sorted by the system;
    // the first one activated.
    std::function<Result<FoundTransform>(const GUID& subtype, const LUID& luid)> find_transform;
    std::function<Result<std::unique_ptr<Nv12Converter>>(const TextureTarget& source, std::uint32_t fps)>
        create_converter;
};
MfSources system_mf_sources();

// Opens the encoder for `codec` on the target's device and BGRA texture, refusing a
// configuration of another size than the target's. Failures read "{codec}: {error}" or
// "{codec}: no hardware MFT on this GPU". The caller makes the probe.
Result<std::unique_ptr<Encoder>> open_mf_encoder(Codec codec, const EncoderConfig& config, const FrameTarget& target,
                                                 const MfSources& sources);

// The CODECAPI_AVEncCommonQualityVsSpeed value of a preset: 0 for 0, else
// (min(preset, 7) * 100 - 100) / 6.
std::uint32_t mf_quality_vs_speed(std::uint32_t preset);

}  // namespace veilcast
