#include "platform/windows/capture/scale.hpp"

#include <cfloat>
#include <string>

#include "platform/windows/capture/shader_compile.hpp"
#include "platform/windows/win32_error.hpp"

namespace veilcast {

using Microsoft::WRL::ComPtr;

namespace {

// Sample() picks the level from the screen-space derivatives, that is the downscale ratio, and
// the linear mip filter blends the two nearest levels.
constexpr std::string_view kScalePixelShader = R"(
Texture2D tex : register(t0);
SamplerState smp : register(s0);
float4 ps(VsOut i) : SV_Target {
    return float4(tex.Sample(smp, i.uv).rgb, 1);
}
)";

}  // namespace

Result<std::unique_ptr<ScalePass>> ScalePass::create(ID3D11Device* device, ID3D11Texture2D* capture_texture,
                                                     ID3D11Texture2D* target_texture) {
    std::unique_ptr<ScalePass> pass(new ScalePass());
    std::string source(kFullViewportVertexShader);
    source += kScalePixelShader;
    auto shaders = compile_shaders(device, source);
    if (!shaders) return std::move(shaders).take_error();
    pass->vertex_ = std::move(shaders->vertex);
    pass->pixel_ = std::move(shaders->pixel);
    auto sampler = create_clamp_sampler(device, D3D11_FILTER_MIN_MAG_MIP_LINEAR, FLT_MAX);
    if (!sampler) return std::move(sampler).take_error();
    pass->sampler_ = std::move(*sampler);
    auto rasterizer = create_solid_rasterizer(device, false);
    if (!rasterizer) return std::move(rasterizer).take_error();
    pass->rasterizer_ = std::move(*rasterizer);

    D3D11_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MostDetailedMip = 0;
    view.Texture2D.MipLevels = static_cast<UINT>(-1);  // all levels
    if (const HRESULT hr = device->CreateShaderResourceView(capture_texture, &view, &pass->source_); FAILED(hr)) {
        return make_error(hresult_text("CreateShaderResourceView (capture texture)", hr));
    }
    auto target = create_bgra_target_view(device, target_texture);
    if (!target) return std::move(target).take_error();
    pass->target_ = std::move(*target);
    D3D11_TEXTURE2D_DESC desc{};
    target_texture->GetDesc(&desc);
    pass->width_ = desc.Width;
    pass->height_ = desc.Height;
    return pass;
}

void ScalePass::draw(ID3D11DeviceContext* context) {
    context->GenerateMips(source_.Get());
    draw_full_viewport(context, FullViewportDraw{target_.Get(), width_, height_, rasterizer_.Get(), vertex_.Get(),
                                                 pixel_.Get(), sampler_.Get(), source_.Get()});
}

}  // namespace veilcast
