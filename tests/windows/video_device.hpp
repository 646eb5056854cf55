// What the encoder and converter tests start from: a hardware Direct3D 11 device with video
// support, and a small BGRA texture on it standing for the composed picture.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>

namespace veilcast::test {

inline HRESULT create_video_device(Microsoft::WRL::ComPtr<ID3D11Device>& device) {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    return D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2,
                             D3D11_SDK_VERSION, &device, nullptr, nullptr);
}

inline HRESULT create_bgra_texture(ID3D11Device* device, std::uint32_t width, std::uint32_t height,
                                   Microsoft::WRL::ComPtr<ID3D11Texture2D>& texture) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    return device->CreateTexture2D(&desc, nullptr, &texture);
}

}  // namespace veilcast::test
