#include "platform/windows/capture/shader_compile.hpp"

#include <windows.h>
#include <d3dcompiler.h>

#include <cfloat>

#include "platform/windows/win32_error.hpp"

namespace veilcast {

using Microsoft::WRL::ComPtr;

namespace {

// D3DCompile from the system directory, looked up once; the library stays loaded for the
// process's life (the blobs it hands out live in it).
pD3DCompile d3d_compile() {
    static const pD3DCompile compile = [] {
        HMODULE compiler = LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (compiler == nullptr) return pD3DCompile{nullptr};
        return reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(GetProcAddress(compiler, "D3DCompile")));
    }();
    return compile;
}

std::string blob_text(ID3DBlob* blob) {
    if (blob == nullptr) return {};
    std::string text(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

Result<ComPtr<ID3DBlob>> compile(std::string_view source, const char* entry, const char* target) {
    const pD3DCompile compile_fn = d3d_compile();
    if (compile_fn == nullptr) {
        return make_error(win32_error_text("d3dcompiler_47.dll (D3DCompile)", GetLastError()));
    }
    ComPtr<ID3DBlob> code;
    ComPtr<ID3DBlob> messages;
    const HRESULT hr =
        compile_fn(source.data(), source.size(), nullptr, nullptr, nullptr, entry, target, 0, 0, &code, &messages);
    if (FAILED(hr)) {
        std::string text = hresult_text(std::string("D3DCompile ") + entry, hr);
        if (const std::string message = blob_text(messages.Get()); !message.empty()) {
            text += ": " + message;
        }
        return make_error(std::move(text));
    }
    return code;
}

}  // namespace

Result<CompiledShaders> compile_shaders(ID3D11Device* device, std::string_view source) {
    auto vs = compile(source, "vs", "vs_4_0");
    if (!vs) return std::move(vs).take_error();
    auto ps = compile(source, "ps", "ps_4_0");
    if (!ps) return std::move(ps).take_error();
    CompiledShaders shaders;
    if (const HRESULT hr =
            device->CreateVertexShader((*vs)->GetBufferPointer(), (*vs)->GetBufferSize(), nullptr, &shaders.vertex);
        FAILED(hr)) {
        return make_error(hresult_text("CreateVertexShader", hr));
    }
    if (const HRESULT hr =
            device->CreatePixelShader((*ps)->GetBufferPointer(), (*ps)->GetBufferSize(), nullptr, &shaders.pixel);
        FAILED(hr)) {
        return make_error(hresult_text("CreatePixelShader", hr));
    }
    return shaders;
}

Result<ComPtr<ID3D11SamplerState>> create_clamp_sampler(ID3D11Device* device, D3D11_FILTER filter, float max_lod) {
    D3D11_SAMPLER_DESC desc{};
    desc.Filter = filter;
    desc.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.MipLODBias = 0;
    desc.MaxAnisotropy = 1;
    desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
    desc.MinLOD = 0;
    desc.MaxLOD = max_lod;
    ComPtr<ID3D11SamplerState> sampler;
    if (const HRESULT hr = device->CreateSamplerState(&desc, &sampler); FAILED(hr)) {
        return make_error(hresult_text("CreateSamplerState", hr));
    }
    return sampler;
}

Result<ComPtr<ID3D11RasterizerState>> create_solid_rasterizer(ID3D11Device* device, bool depth_clip) {
    D3D11_RASTERIZER_DESC desc{};
    desc.FillMode = D3D11_FILL_SOLID;
    desc.CullMode = D3D11_CULL_NONE;
    desc.DepthClipEnable = depth_clip ? TRUE : FALSE;
    ComPtr<ID3D11RasterizerState> state;
    if (const HRESULT hr = device->CreateRasterizerState(&desc, &state); FAILED(hr)) {
        return make_error(hresult_text("CreateRasterizerState", hr));
    }
    return state;
}

Result<ComPtr<ID3D11RenderTargetView>> create_bgra_target_view(ID3D11Device* device, ID3D11Texture2D* texture) {
    D3D11_RENDER_TARGET_VIEW_DESC desc{};
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    desc.Texture2D.MipSlice = 0;
    ComPtr<ID3D11RenderTargetView> view;
    if (const HRESULT hr = device->CreateRenderTargetView(texture, &desc, &view); FAILED(hr)) {
        return make_error(hresult_text("CreateRenderTargetView", hr));
    }
    return view;
}

void draw_full_viewport(ID3D11DeviceContext* context, const FullViewportDraw& draw) {
    const D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(draw.width), static_cast<float>(draw.height),
                                  0.0f, 1.0f};
    context->RSSetViewports(1, &viewport);
    context->RSSetState(draw.rasterizer);
    ID3D11RenderTargetView* targets[] = {draw.target};
    context->OMSetRenderTargets(1, targets, nullptr);
    context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    context->IASetInputLayout(nullptr);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(draw.vertex, nullptr, 0);
    context->PSSetShader(draw.pixel, nullptr, 0);
    ID3D11SamplerState* samplers[] = {draw.sampler};
    context->PSSetSamplers(0, 1, samplers);
    ID3D11ShaderResourceView* views[] = {draw.source};
    context->PSSetShaderResources(0, 1, views);
    context->Draw(3, 0);
    ID3D11ShaderResourceView* no_view[] = {nullptr};
    context->PSSetShaderResources(0, 1, no_view);
    context->OMSetRenderTargets(0, nullptr, nullptr);
}

}  // namespace veilcast
