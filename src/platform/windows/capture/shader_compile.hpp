// Run-time compilation of the composition passes' HLSL sources with D3DCompile from
// d3dcompiler_47.dll in the system directory (there are no shader files), and the pieces the
// passes share: the full-viewport triangle drawn from the vertex id alone, and their states.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veilcast {

struct CompiledShaders {
    Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex;
    Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel;
};

// Compiles the entry points "vs" (vs_4_0) and "ps" (ps_4_0) of `source` and creates both
// shaders on `device`. A compile failure carries the compiler's message.
Result<CompiledShaders> compile_shaders(ID3D11Device* device, std::string_view source);

// The vertex shader of the scale and rotate passes: one triangle covering the viewport, made
// from the vertex id (drawn as a 3-vertex list without buffers), uv 0..1 across the viewport.
inline constexpr std::string_view kFullViewportVertexShader = R"(
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VsOut vs(uint id : SV_VertexID) {
    VsOut o;
    float2 t = float2((id << 1) & 2, id & 2);
    o.pos = float4(t.x * 2 - 1, 1 - t.y * 2, 0, 1);
    o.uv = t;
    return o;
}
)";

// A sampler clamped on U, V and W with LOD bias 0, min LOD 0 and the given max LOD.
Result<Microsoft::WRL::ComPtr<ID3D11SamplerState>> create_clamp_sampler(ID3D11Device* device, D3D11_FILTER filter,
                                                                        float max_lod);
// Solid fill, no culling, depth clip as given.
Result<Microsoft::WRL::ComPtr<ID3D11RasterizerState>> create_solid_rasterizer(ID3D11Device* device, bool depth_clip);

// A BGRA render target view on mip level 0 of a texture.
Result<Microsoft::WRL::ComPtr<ID3D11RenderTargetView>> create_bgra_target_view(ID3D11Device* device,
                                                                               ID3D11Texture2D* texture);

// One pass of kFullViewportVertexShader: the triangle drawn into `target` (width × height, no
// blending) sampling one texture; the bindings are cleared afterwards.
struct FullViewportDraw {
    ID3D11RenderTargetView* target = nullptr;
    UINT width = 0;
    UINT height = 0;
    ID3D11RasterizerState* rasterizer = nullptr;
    ID3D11VertexShader* vertex = nullptr;
    ID3D11PixelShader* pixel = nullptr;
    ID3D11SamplerState* sampler = nullptr;
    ID3D11ShaderResourceView* source = nullptr;
};
void draw_full_viewport(ID3D11DeviceContext* context, const FullViewportDraw& draw);

}  // namespace veilcast
