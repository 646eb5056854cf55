// Nv12Converter: the composed BGRA texture turned into NV12 on the GPU by the Direct3D 11 video
// processor (full-range RGB BT.709 in, studio-range BT.709 YCbCr 4:2:0 out), into a ring of four
// NV12 textures used in turn, of the source's size. Bound to one source texture and frame rate
// for its life.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "encoder/frame_target.hpp"

namespace veilcast {

class Nv12Converter {
public:
    static constexpr unsigned kRingSize = 4;

    // The device's video interfaces and its texture creation: what the converter uses of the
    // device (tests hand in their own, as Wine has no video processor).
    struct VideoInterfaces {
        Microsoft::WRL::ComPtr<ID3D11VideoDevice> video_device;
        Microsoft::WRL::ComPtr<ID3D11VideoContext> video_context;
        std::function<HRESULT(const D3D11_TEXTURE2D_DESC&, ID3D11Texture2D**)> create_texture;
    };

    // Queries the source's device (the capture's, created with video support) for its video
    // interfaces.
    static Result<std::unique_ptr<Nv12Converter>> create(const TextureTarget& source, std::uint32_t fps);
    // The source's device is not used: `video` stands for it.
    static Result<std::unique_ptr<Nv12Converter>> create_with(VideoInterfaces video, const TextureTarget& source,
                                                              std::uint32_t fps);

    // Converts the source's current content into the next slot of the ring and returns that
    // slot's texture with a reference of the caller's own. A slot is written again only four
    // conversions later; the ring moves on even when the conversion fails.
    Result<Microsoft::WRL::ComPtr<ID3D11Texture2D>> convert();

private:
    struct Slot {
        Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;
        Microsoft::WRL::ComPtr<ID3D11VideoProcessorOutputView> view;
    };

    Nv12Converter() = default;

    std::array<Slot, kRingSize> outputs_;
    Microsoft::WRL::ComPtr<ID3D11VideoContext> video_context_;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessor> processor_;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessorInputView> input_view_;
    unsigned next_ = 0;
};

}  // namespace veilcast
