// AmfEncoder: verified loading, the converter, the vendor layer's component and the status texts.
#include "platform/windows/encode/amf.hpp"

#include <d3d11.h>
#include <wrl/client.h>

#include <vector>

#include "core/format.hpp"
#include "platform/windows/encode/amf_vendor.hpp"
#include "platform/windows/encode/verify.hpp"

namespace veilcast {

namespace {

using Microsoft::WRL::ComPtr;

// Produces encoded video from a target's texture on AMD hardware. open_amf_encoder() checks the
// library and the target, then creates the converter and the vendor-layer session and hands both
// to an AmfEncoder. From then on encode() converts the current picture, passes the texture to the
// session and returns a view of the bytes written. Nonzero vendor statuses become error messages
// through amf_status_text().
constexpr std::size_t kOutputCapacity = 8 * 1024 * 1024;

class AmfEncoder final : public Encoder {
public:
    // Takes over `state`, which the destructor closes. target.texture() is dereferenced here, so
    // it must not be null; open_amf_encoder() checks that first.
    AmfEncoder(Codec codec, const FrameTarget& target, std::unique_ptr<Nv12Converter> converter, AmfState* state)
        : codec_(codec),
          target_(target),
          converter_(std::move(converter)),
          output_(kOutputCapacity, 0),
          device_(target.texture()->device),
          state_(state) {}
    // The session closes before the converter whose textures it was given. The device reference is
    // a member, so it is released after both.
    ~AmfEncoder() override {
        amf_close(state_);
        converter_.reset();
    }
    AmfEncoder(const AmfEncoder&) = delete;
    AmfEncoder& operator=(const AmfEncoder&) = delete;

    std::string name() const override { return "AMF"; }
    Codec codec() const override { return codec_; }

    // The returned view points into output_: the next call overwrites it, so the bytes must be
    // used or copied before then. The key-frame flag is what the session reported, not what was
    // asked for.
    Result<EncodedFrame> encode(bool keyframe) override {
        auto texture = converter_->convert();
        if (!texture) return std::move(texture).take_error();
        std::size_t size = 0;
        int is_keyframe = 0;
        const int status = amf_encode(state_, texture.value().Get(), keyframe ? 1 : 0, output_.data(), output_.size(),
                                      &size, &is_keyframe);
        if (status != 0) return make_error(amf_status_text(status));
        return EncodedFrame{ByteView(output_.data(), size), is_keyframe != 0};
    }

    Status set_bitrate(std::uint32_t kbps) override {
        const int status = amf_set_bitrate(state_, kbps);
        if (status != 0) return make_error(amf_status_text(status));
        return {};
    }

private:
    Codec codec_;
    FrameTarget target_;  // its owner keeps the composed texture and the device alive
    std::unique_ptr<Nv12Converter> converter_;
    // 8 * 1024 * 1024 = 8388608 bytes, allocated once and reused for each frame; its size is the
    // limit given to amf_encode().
    std::vector<std::uint8_t> output_;
    ComPtr<ID3D11Device> device_;
    AmfState* state_;
};

}  // namespace

std::string amf_status_text(int status) {
    switch (status) {
        case AMF_LAYER_NOT_FOUND: return "amfrt64.dll not found (no AMD driver)";
        case AMF_LAYER_NO_ENTRY_POINT: return "amfrt64.dll has no AMF entry points";
        case AMF_LAYER_TOO_OLD: return "AMD driver too old for AMF 1.4";
        case AMF_LAYER_NO_MEMORY: return "out of memory";
        case AMF_LAYER_TOO_LARGE: return "encoded frame larger than output buffer";
        case AMF_LAYER_INVALID: return "invalid arguments";
        case AMF_LAYER_NO_OUTPUT: return "encoder produced no output in time";
        // Layer codes and runtime results share one int, so a value without a case is shown as a
        // number: 24 gives "AMF_RESULT 24".
        default: return format("AMF_RESULT {}", status);
    }
}

Result<std::unique_ptr<Encoder>> open_amf_encoder(Codec codec, const EncoderConfig& config, const FrameTarget& target,
                                                  const Nv12ConverterFactory& create_converter) {
    if (auto verified = verify_system_library("amfrt64.dll"); !verified) return std::move(verified).take_error();
    const TextureTarget* texture = target.texture();
    if (!texture) return make_error(format("open failed: {}", amf_status_text(AMF_LAYER_INVALID)));
    if (auto sized = check_target_size(target, config); !sized) {
        return make_error(format("open failed: {}", sized.error().message));
    }
    // Created before the session, so a failure here leaves no session to close. Its error is
    // passed on without the "open failed" prefix.
    auto converter = create_converter(*texture, config.fps);
    if (!converter) return std::move(converter).take_error();
    // The codec crosses as a plain number, so the values of Codec are part of the agreement with
    // the vendor layer.
    const AmfOpenParams params{target.width(),      target.height(), config.fps,
                               config.bitrate_kbps, config.preset,   static_cast<std::uint32_t>(codec)};
    AmfState* state = nullptr;
    if (const int status = amf_open(texture->device, &params, &state); status != 0) {
        return make_error(format("open failed: {}", amf_status_text(status)));
    }
    return std::unique_ptr<Encoder>(std::make_unique<AmfEncoder>(codec, target, std::move(converter).value(), state));
}

}  // namespace veilcast
