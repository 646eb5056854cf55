#include <windows.h>
#include <d3d11.h>

#include <algorithm>

#include "core/platform_error.hpp"
#include "video/snapshot.hpp"

namespace veilcast {

// The position is in virtual-screen coordinates, so it can be negative on a monitor left of or
// above the primary one.
std::optional<ScreenPoint> read_pointer_position() {
    POINT point{};
    if (!GetCursorPos(&point)) return std::nullopt;
    return ScreenPoint{point.x, point.y};
}

void move_pointer(ScreenPoint point) { (void)SetCursorPos(point.x, point.y); }

Result<BgraImage> read_composed_picture(const EncoderInput& input) {
    if (input.picture != nullptr) return bgra_from_picture(*input.picture);
    auto* device = static_cast<ID3D11Device*>(input.d3d11_device);
    auto* texture = static_cast<ID3D11Texture2D*>(input.d3d11_texture);
    if (device == nullptr || texture == nullptr) {
        return make_error("the capture has no composed texture");
    }

    // A CPU-readable copy of the target texture.
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    if (const HRESULT hr = device->CreateTexture2D(&desc, nullptr, &staging); FAILED(hr)) {
        return make_error(hresult_text("CreateTexture2D (staging)", hr));
    }
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    context->CopyResource(staging, texture);

    D3D11_MAPPED_SUBRESOURCE mapped{};
    Result<BgraImage> result = make_error("");
    if (const HRESULT hr = context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
        result = make_error(hresult_text("Map (staging)", hr));
    } else {
        BgraImage image;
        image.width = desc.Width;
        image.height = desc.Height;
        image.stride = std::size_t{desc.Width} * 4;
        image.pixels.resize(image.stride * desc.Height);
        const auto* source = static_cast<const std::uint8_t*>(mapped.pData);
        for (UINT y = 0; y < desc.Height; ++y) {
            const std::uint8_t* row = source + std::size_t{mapped.RowPitch} * y;
            std::copy(row, row + image.stride, image.pixels.data() + image.stride * y);
        }
        context->Unmap(staging, 0);
        result = std::move(image);
    }
    context->Release();
    staging->Release();
    return result;
}

}  // namespace veilcast
