// NvencEncoder: verified loading, the driver's version, the vendor layer's session, and the
// status texts.
#include "platform/windows/encode/nvenc.hpp"

#include <d3d11.h>
#include <wrl/client.h>

#include <vector>

#include "core/format.hpp"
#include "platform/windows/encode/nvenc_vendor.hpp"
#include "platform/windows/encode/verify.hpp"

namespace veilcast {

namespace {

using Microsoft::WRL::ComPtr;

// Opens an NVENC session through the vendor layer's C-style functions and presents it as an
// Encoder. Opening goes through library verification, the driver's version, the size check and the
// texture check before the session is created, and the first failure ends it. The resulting state
// pointer passes to NvencEncoder, which hands it to each layer call and closes it on destruction.
// Non-zero statuses become error texts; encoded bytes land in one buffer of this capacity, reused
// from frame to frame.
constexpr std::size_t kOutputCapacity = 8 * 1024 * 1024;

class NvencEncoder final : public Encoder {
public:
    // Dereferences target.texture() without a test, so the target must hold a texture;
    // open_nvenc_encoder checks that beforehand.
    NvencEncoder(Codec codec, const FrameTarget& target, NvencState* state)
        : codec_(codec),
          target_(target),
          device_(target.texture()->device),
          texture_(target.texture()->texture),
          state_(state),
          output_(kOutputCapacity, 0) {}
    // The destructor body runs before the members are released, so the session closes while
    // device_ and texture_ still hold their references.
    ~NvencEncoder() override { nvenc_close(state_); }
    // The object owns state_; a copy would close the same session a second time.
    NvencEncoder(const NvencEncoder&) = delete;
    NvencEncoder& operator=(const NvencEncoder&) = delete;

    std::string name() const override { return "NVENC"; }
    Codec codec() const override { return codec_; }

    // The returned frame is a ByteView over output_, which the next encode writes again, so its
    // bytes must be used or copied before then.
    Result<EncodedFrame> encode(bool keyframe) override {
        std::size_t size = 0;
        int is_keyframe = 0;
        const int status = nvenc_encode(state_, keyframe ? 1 : 0, output_.data(), output_.size(), &size, &is_keyframe);
        if (status != 0) return make_error(failure(status));
        // The keyframe flag is what the layer reported, not what the caller asked for.
        return EncodedFrame{ByteView(output_.data(), size), is_keyframe != 0};
    }

    Status set_bitrate(std::uint32_t kbps) override {
        const int status = nvenc_set_bitrate(state_, kbps);
        if (status != 0) return make_error(failure(status));
        return {};
    }

private:
    // "{status text} {driver's last error}": an empty last error leaves the trailing blank.
    std::string failure(int status) const {
        return format("{} {}", nvenc_status_text(status), nvenc_last_error(state_));
    }

    Codec codec_;
    FrameTarget target_;  // its owner keeps the texture and the device alive
    // These two references are only held, never read by the methods.
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11Texture2D> texture_;
    NvencState* state_;
    std::vector<std::uint8_t> output_;
};

}  // namespace

std::string nvenc_status_text(int status) {
    switch (status) {
        case NVENC_LAYER_NOT_FOUND: return "nvEncodeAPI64.dll not found (no NVIDIA driver)";
        case NVENC_LAYER_NO_ENTRY_POINT: return "nvEncodeAPI64.dll has no NVENC entry points";
        case NVENC_LAYER_TOO_OLD: return "NVIDIA driver too old (needs NVENC API 12.2, driver >= 551.76)";
        case NVENC_LAYER_NO_MEMORY: return "out of memory";
        case NVENC_LAYER_TOO_LARGE: return "encoded frame larger than output buffer";
        case NVENC_LAYER_INVALID: return "invalid arguments";
        default: return format("NVENCSTATUS {}", status);
    }
}

Result<std::unique_ptr<Encoder>> open_nvenc_encoder(Codec codec, const EncoderConfig& config,
                                                    const FrameTarget& target) {
    // Comes before the first vendor layer call, so a library that fails verification ends the
    // opening here.
    if (auto verified = verify_system_library("nvEncodeAPI64.dll"); !verified) {
        return std::move(verified).take_error();
    }
    std::uint32_t version = 0;
    if (const int status = nvenc_max_version(&version); status != 0) {
        return make_error(nvenc_status_text(status));
    }
    // The texture is registered with its own size, and the encoder encodes pictures of that
    // size: a configuration of another size is refused, not registered as if it were the texture's.
    if (auto sized = check_target_size(target, config); !sized) {
        return make_error(format("open failed: {}", sized.error().message));
    }
    const TextureTarget* texture = target.texture();
    const bool bgra_texture = texture && texture->format == PixelFormat::Bgra;
    // The codec crosses to the layer as its plain number, so both sides must agree on the values
    // of Codec.
    const NvencOpenParams params{target.width(),      target.height(), config.fps,
                                 config.bitrate_kbps, config.preset,   static_cast<std::uint32_t>(codec)};
    NvencState* state = nullptr;
    // A missing or non-BGRA texture becomes an invalid-arguments status without nvenc_open being
    // called.
    const int status =
        bgra_texture ? nvenc_open(texture->device, texture->texture, &params, &state) : NVENC_LAYER_INVALID;
    if (status != 0) {
        // The version packs major * 16 + minor: 194 prints as 12.2.
        return make_error(
            format("open failed: {} (driver API {}.{})", nvenc_status_text(status), version / 16, version % 16));
    }
    return std::unique_ptr<Encoder>(std::make_unique<NvencEncoder>(codec, target, state));
}

}  // namespace veilcast
