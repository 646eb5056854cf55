#include "platform/windows/capture/rotate.hpp"

#include "platform/windows/capture/shader_compile.hpp"
#include "platform/windows/win32_error.hpp"

namespace veilcast {

using Microsoft::WRL::ComPtr;

// Level 0 is read through Sample() with a sampler whose max LOD is 0, which is what
// SampleLevel(…, 0) reads: Wine 8's compiler cannot compile SampleLevel for shader model 4.
std::string rotate_shader_source(std::uint32_t rotation) {
    const char* uv = "i.uv";
    switch (rotation) {
        case 2: uv = "float2(i.uv.y, 1 - i.uv.x)"; break;
        case 3: uv = "float2(1 - i.uv.x, 1 - i.uv.y)"; break;
        case 4: uv = "float2(1 - i.uv.y, i.uv.x)"; break;
        default: break;
    }
    std::string source(kFullViewportVertexShader);
    source +=
        "Texture2D tex : register(t0);\nSamplerState smp : register(s0);\n"
        "float4 ps(VsOut i) : SV_Target {\n    return float4(tex.Sample(smp, ";
    source += uv;
    source += ").rgb, 1);\n}\n";
    return source;
}

Result<std::unique_ptr<RotatePass>> RotatePass::create(ID3D11Device* device, ID3D11Texture2D* capture_texture,
                                                       std::uint32_t rotation) {
    std::unique_ptr<RotatePass> pass(new RotatePass());
    pass->device_ = device;
    pass->capture_texture_ = capture_texture;
    auto shaders = compile_shaders(device, rotate_shader_source(rotation));
    if (!shaders) return std::move(shaders).take_error();
    pass->vertex_ = std::move(shaders->vertex);
    pass->pixel_ = std::move(shaders->pixel);
    auto sampler = create_clamp_sampler(device, D3D11_FILTER_MIN_MAG_MIP_POINT, 0.0f);
    if (!sampler) return std::move(sampler).take_error();
    pass->sampler_ = std::move(*sampler);
    auto rasterizer = create_solid_rasterizer(device, false);
    if (!rasterizer) return std::move(rasterizer).take_error();
    pass->rasterizer_ = std::move(*rasterizer);
    auto target = create_bgra_target_view(device, capture_texture);
    if (!target) return std::move(target).take_error();
    pass->target_ = std::move(*target);
    D3D11_TEXTURE2D_DESC desc{};
    capture_texture->GetDesc(&desc);
    pass->width_ = desc.Width;
    pass->height_ = desc.Height;
    return pass;
}

Status RotatePass::draw(ID3D11DeviceContext* context, ID3D11Texture2D* desktop) {
    if (!desktop_view_ || desktop_.Get() != desktop) {
        desktop_view_.Reset();
        desktop_.Reset();
        ComPtr<ID3D11ShaderResourceView> view;
        if (const HRESULT hr = device_->CreateShaderResourceView(desktop, nullptr, &view); FAILED(hr)) {
            return make_error(hresult_text("CreateShaderResourceView (desktop image)", hr));
        }
        desktop_ = desktop;
        desktop_view_ = std::move(view);
    }
    draw_full_viewport(context, FullViewportDraw{target_.Get(), width_, height_, rasterizer_.Get(), vertex_.Get(),
                                                 pixel_.Get(), sampler_.Get(), desktop_view_.Get()});
    return {};
}

}  // namespace veilcast
