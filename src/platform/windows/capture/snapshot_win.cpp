#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <algorithm>

#include "platform/windows/win32_error.hpp"
#include "platform/windows/capture/texture_readback.hpp"
#include "video/snapshot.hpp"

namespace veilcast {

using Microsoft::WRL::ComPtr;

std::optional<ScreenPoint> read_pointer_position() {
    POINT point{};
    if (!GetCursorPos(&point)) return std::nullopt;
    return ScreenPoint{point.x, point.y};
}

void move_pointer(ScreenPoint point) { (void)SetCursorPos(point.x, point.y); }

Result<BgraImage> read_texture_bgra(ID3D11Device* device, ID3D11Texture2D* texture) {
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
    ComPtr<ID3D11Texture2D> staging;
    if (const HRESULT hr = device->CreateTexture2D(&desc, nullptr, &staging); FAILED(hr)) {
        return make_error(hresult_text("CreateTexture2D (staging)", hr));
    }
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    context->CopyResource(staging.Get(), texture);

    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (const HRESULT hr = context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
        return make_error(hresult_text("Map (staging)", hr));
    }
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
    context->Unmap(staging.Get(), 0);
    return image;
}

Result<BgraImage> read_composed_picture(DesktopCapture& capture) {
    auto target = capture.frame_target(FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra});
    if (!target) return std::move(target).take_error();
    const TextureTarget* texture = target->texture();
    if (!texture) return make_error("the capture has no composed texture");
    return read_texture_bgra(texture->device, texture->texture);
}

}  // namespace veilcast
