// The rotate pass: draws a rotated monitor's desktop image upright into the top level of the
// capture texture, reading level 0 with point sampling. Built for one capture texture and one
// rotation; the view on the desktop texture is made again when the duplication hands out
// another texture.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace veilcast {

// The pixel shader's source for a DXGI rotation (2: 90°, 3: 180°, 4: 270°; others identity).
std::string rotate_shader_source(std::uint32_t rotation);

class RotatePass {
public:
    static Result<std::unique_ptr<RotatePass>> create(ID3D11Device* device, ID3D11Texture2D* capture_texture,
                                                      std::uint32_t rotation);

    bool built_for(const ID3D11Texture2D* capture_texture) const { return capture_texture_.Get() == capture_texture; }
    // Draws `desktop` upright into the capture texture's top level.
    Status draw(ID3D11DeviceContext* context, ID3D11Texture2D* desktop);

private:
    RotatePass() = default;

    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> capture_texture_;
    Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex_;
    Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel_;
    Microsoft::WRL::ComPtr<ID3D11SamplerState> sampler_;
    Microsoft::WRL::ComPtr<ID3D11RasterizerState> rasterizer_;
    Microsoft::WRL::ComPtr<ID3D11RenderTargetView> target_;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> desktop_;  // the texture desktop_view_ was made for
    Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> desktop_view_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace veilcast
