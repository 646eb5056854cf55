// The pointer renderer: draws the pointer image over the composed picture as a quad placed in
// desktop coordinates, so that it scales with the picture and is clipped at its edges. The
// colour image is blended by its alpha; an inverting part, when the shape has one, inverts the
// picture under it. One renderer per target texture; its images are made when the shape changes.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "video/cursor.hpp"

namespace veilcast {

class PointerRenderer {
public:
    // A renderer over `target` whose pointer positions are in a desktop_width × desktop_height
    // space (each at least 1). A shader compile failure is also written to standard error as
    // "cursor shader: {message}".
    static Result<std::unique_ptr<PointerRenderer>> create(ID3D11Device* device, ID3D11Texture2D* target,
                                                           std::uint32_t desktop_width, std::uint32_t desktop_height);

    // Makes the colour image (and the invert image when any pixel inverts) of a converted
    // shape; nothing releases both, so that no pointer is drawn.
    Status set_image(const std::optional<PointerImage>& image);
    bool has_image() const { return colour_ != nullptr; }

    // Draws the pointer with its top-left corner at (x, y) in desktop pixels, when it has an
    // image and touches the desktop.
    Status draw(ID3D11DeviceContext* context, std::int32_t x, std::int32_t y);

private:
    PointerRenderer() = default;

    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex_;
    Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel_;
    Microsoft::WRL::ComPtr<ID3D11SamplerState> sampler_;
    Microsoft::WRL::ComPtr<ID3D11BlendState> alpha_blend_;
    Microsoft::WRL::ComPtr<ID3D11BlendState> invert_blend_;
    Microsoft::WRL::ComPtr<ID3D11RasterizerState> rasterizer_;
    Microsoft::WRL::ComPtr<ID3D11Buffer> rect_;
    Microsoft::WRL::ComPtr<ID3D11RenderTargetView> target_;
    std::uint32_t target_width_ = 0;
    std::uint32_t target_height_ = 0;
    std::uint32_t desktop_width_ = 1;
    std::uint32_t desktop_height_ = 1;
    Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> colour_;
    Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> invert_;
    std::uint32_t image_width_ = 0;
    std::uint32_t image_height_ = 0;
};

}  // namespace veilcast
