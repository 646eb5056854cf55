// The Windows encoder candidates, in the order they are tried for each codec: NVENC on NVIDIA
// adapters, then Media Foundation on every adapter; AMF only when asked for. The --encoder
// names: "nvenc", "mf", "amf".
#include "encoder/encoder.hpp"

#include "core/format.hpp"
#include "platform/windows/encode/amf.hpp"
#include "platform/windows/encode/mf.hpp"
#include "platform/windows/encode/nvenc.hpp"

namespace veilcast {

namespace {

constexpr std::uint32_t kNvidiaVendorId = 0x10DE;
// Every encoder reads the composed BGRA texture: NVENC itself, Media Foundation and AMF through
// the converter each owns.
constexpr FrameFormat kBgraTexture{FrameLocation::D3D11Texture, PixelFormat::Bgra};

EncoderCandidate nvenc_candidate(std::uint32_t vendor_id, const EncoderConfig& config) {
    EncoderCandidate candidate;
    candidate.name = "nvenc";
    candidate.in_default_search = [vendor_id](Codec, bool) { return vendor_id == kNvidiaVendorId; };
    candidate.failure_text = [](Codec codec, const std::string& error) {
        return format("nvenc {}: {}", codec_enumerator_name(codec), error);
    };
    candidate.reads = kBgraTexture;
    candidate.open = [config](Codec codec, const FrameTarget& target) {
        return open_nvenc_encoder(codec, config, target);
    };
    return candidate;
}

EncoderCandidate mf_candidate(const EncoderConfig& config) {
    EncoderCandidate candidate;
    candidate.name = "mf";
    candidate.in_default_search = [](Codec, bool) { return true; };
    candidate.failure_text = [](Codec, const std::string& error) { return format("media foundation: {}", error); };
    candidate.reads = kBgraTexture;
    candidate.open = [config](Codec codec, const FrameTarget& target) {
        return open_mf_encoder(codec, config, target, system_mf_sources());
    };
    return candidate;
}

EncoderCandidate amf_candidate(const EncoderConfig& config) {
    EncoderCandidate candidate;
    candidate.name = "amf";
    candidate.in_default_search = [](Codec, bool) { return false; };
    candidate.failure_text = [](Codec codec, const std::string& error) {
        return format("amf {}: {}", codec_enumerator_name(codec), error);
    };
    candidate.reads = kBgraTexture;
    candidate.open = [config](Codec codec, const FrameTarget& target) {
        return open_amf_encoder(codec, config, target, Nv12Converter::create);
    };
    return candidate;
}

}  // namespace

std::vector<EncoderCandidate> platform_encoder_candidates(std::uint32_t vendor_id, const EncoderConfig& config) {
    std::vector<EncoderCandidate> candidates;
    candidates.push_back(nvenc_candidate(vendor_id, config));
    candidates.push_back(mf_candidate(config));
    candidates.push_back(amf_candidate(config));
    return candidates;
}

}  // namespace veilcast
