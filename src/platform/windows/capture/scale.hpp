// The scale pass: draws the capture texture at the stream size with one trilinear sample per
// pixel, after its mips were generated (the sampled level follows the downscale ratio). It
// exists only while the stream size differs from the desktop size.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>

#include "core/error.hpp"

namespace veilcast {

class ScalePass {
public:
    static Result<std::unique_ptr<ScalePass>> create(ID3D11Device* device, ID3D11Texture2D* capture_texture,
                                                     ID3D11Texture2D* target_texture);

    // Generates the capture texture's mips and draws it over the whole target texture.
    void draw(ID3D11DeviceContext* context);

private:
    ScalePass() = default;

    Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex_;
    Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel_;
    Microsoft::WRL::ComPtr<ID3D11SamplerState> sampler_;
    Microsoft::WRL::ComPtr<ID3D11RasterizerState> rasterizer_;
    Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> source_;
    Microsoft::WRL::ComPtr<ID3D11RenderTargetView> target_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace veilcast
