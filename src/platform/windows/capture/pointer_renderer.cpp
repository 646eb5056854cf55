/*
 * Draws the mouse pointer over a finished picture as one textured quad, with a second quad for
 * pixels that invert what is under them. create builds the fixed state for one target texture,
 * set_image uploads a shape when it changes, and draw places it for each frame through a small
 * constant buffer. Without an image draw does nothing, so a new renderer needs set_image before a
 * pointer appears. Positions are in desktop pixels, whatever the size of the target.
 */
#include "platform/windows/capture/pointer_renderer.hpp"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

#include "core/console.hpp"
#include "platform/windows/capture/shader_compile.hpp"
#include "platform/windows/win32_error.hpp"

namespace veilcast {

using Microsoft::WRL::ComPtr;

namespace {

// rect = (left, top, right, bottom) in clip space; the quad is a 4-vertex strip from the id.
constexpr std::string_view kPointerShader = R"(
cbuffer Placement : register(b0) { float4 rect; };
Texture2D tex : register(t0);
SamplerState smp : register(s0);
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VsOut vs(uint id : SV_VertexID) {
    VsOut o;
    float2 t = float2(id & 1, id >> 1);
    o.pos = float4(lerp(rect.x, rect.z, t.x), lerp(rect.y, rect.w, t.y), 0, 1);
    o.uv = t;
    return o;
}
float4 ps(VsOut i) : SV_Target {
    return tex.Sample(smp, i.uv);
}
)";

// The two factors apply to colour only: the result is source * `source` + target * `destination`,
// and create uses it once for normal blending and once for inversion.
Result<ComPtr<ID3D11BlendState>> create_blend(ID3D11Device* device, D3D11_BLEND source, D3D11_BLEND destination) {
    D3D11_BLEND_DESC desc{};
    D3D11_RENDER_TARGET_BLEND_DESC& target = desc.RenderTarget[0];
    target.BlendEnable = TRUE;
    target.SrcBlend = source;
    target.DestBlend = destination;
    target.BlendOp = D3D11_BLEND_OP_ADD;
    // The picture's alpha is kept.
    target.SrcBlendAlpha = D3D11_BLEND_ZERO;
    target.DestBlendAlpha = D3D11_BLEND_ONE;
    target.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    target.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    ComPtr<ID3D11BlendState> state;
    if (const HRESULT hr = device->CreateBlendState(&desc, &state); FAILED(hr)) {
        return make_error(hresult_text("CreateBlendState", hr));
    }
    return state;
}

// Uploads tightly packed BGRA pixels and returns only the view, which holds its own reference to
// the texture.
Result<ComPtr<ID3D11ShaderResourceView>> create_image(ID3D11Device* device, const std::uint8_t* pixels,
                                                      std::uint32_t width, std::uint32_t height) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    // The contents never change after creation, so a new shape means a new texture; an immutable
    // texture has to get its pixels right here.
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    // The row pitch is four bytes per pixel without padding: 128 bytes for an image 32 pixels
    // wide.
    const D3D11_SUBRESOURCE_DATA data{pixels, width * 4, 0};
    ComPtr<ID3D11Texture2D> texture;
    if (const HRESULT hr = device->CreateTexture2D(&desc, &data, &texture); FAILED(hr)) {
        return make_error(hresult_text("CreateTexture2D (pointer image)", hr));
    }
    ComPtr<ID3D11ShaderResourceView> view;
    if (const HRESULT hr = device->CreateShaderResourceView(texture.Get(), nullptr, &view); FAILED(hr)) {
        return make_error(hresult_text("CreateShaderResourceView (pointer image)", hr));
    }
    return view;
}

}  // namespace

// The desktop size is the area that pointer positions refer to, while the size of the target is
// read from the texture itself and sets the viewport. The two may differ, which is how the pointer
// gets scaled.
Result<std::unique_ptr<PointerRenderer>> PointerRenderer::create(ID3D11Device* device, ID3D11Texture2D* target,
                                                                 std::uint32_t desktop_width,
                                                                 std::uint32_t desktop_height) {
    std::unique_ptr<PointerRenderer> renderer(new PointerRenderer());
    renderer->device_ = device;
    // At least 1, so that the desktop size used to place the pointer is never zero.
    renderer->desktop_width_ = std::max<std::uint32_t>(desktop_width, 1);
    renderer->desktop_height_ = std::max<std::uint32_t>(desktop_height, 1);
    auto shaders = compile_shaders(device, kPointerShader);
    if (!shaders) {
        write_stderr("cursor shader: " + shaders.error().message + "\n");
        return std::move(shaders).take_error();
    }
    renderer->vertex_ = std::move(shaders->vertex);
    renderer->pixel_ = std::move(shaders->pixel);
    auto sampler = create_clamp_sampler(device, D3D11_FILTER_MIN_MAG_MIP_LINEAR, FLT_MAX);
    if (!sampler) return std::move(sampler).take_error();
    renderer->sampler_ = std::move(*sampler);
    auto alpha = create_blend(device, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA);
    if (!alpha) return std::move(alpha).take_error();
    renderer->alpha_blend_ = std::move(*alpha);
    // Gives source * (1 - target) + target * (1 - source). A white source turns a target of 0.25
    // into 0.75, and a black one leaves it at 0.25, so the mask needs no test in the shader.
    auto invert = create_blend(device, D3D11_BLEND_INV_DEST_COLOR, D3D11_BLEND_INV_SRC_COLOR);
    if (!invert) return std::move(invert).take_error();
    renderer->invert_blend_ = std::move(*invert);
    auto rasterizer = create_solid_rasterizer(device, true);
    if (!rasterizer) return std::move(rasterizer).take_error();
    renderer->rasterizer_ = std::move(*rasterizer);

    D3D11_BUFFER_DESC buffer{};
    // Four floats for the `rect` of the shader; the size of a constant buffer has to be a multiple
    // of 16.
    buffer.ByteWidth = 16;
    buffer.Usage = D3D11_USAGE_DYNAMIC;
    buffer.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    buffer.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    if (const HRESULT hr = device->CreateBuffer(&buffer, nullptr, &renderer->rect_); FAILED(hr)) {
        return make_error(hresult_text("CreateBuffer (pointer rectangle)", hr));
    }
    auto view = create_bgra_target_view(device, target);
    if (!view) return std::move(view).take_error();
    renderer->target_ = std::move(*view);
    D3D11_TEXTURE2D_DESC desc{};
    target->GetDesc(&desc);
    renderer->target_width_ = desc.Width;
    renderer->target_height_ = desc.Height;
    return renderer;
}

// Drops the old image before anything can fail, so that an empty `image` or an error leaves
// nothing to draw instead of an outdated pointer.
Status PointerRenderer::set_image(const std::optional<PointerImage>& image) {
    colour_.Reset();
    invert_.Reset();
    image_width_ = 0;
    image_height_ = 0;
    if (!image) return {};
    auto colour = create_image(device_.Get(), image->pixels.data(), image->width, image->height);
    if (!colour) return std::move(colour).take_error();
    // The second texture and its draw are spent only on shapes with at least one inverting pixel.
    const bool inverts = std::find(image->invert.begin(), image->invert.end(), 1) != image->invert.end();
    if (inverts) {
        // Opaque white where the picture is inverted, transparent black elsewhere.
        std::vector<std::uint8_t> mask(image->invert.size() * 4, 0);
        // One entry per pixel becomes four bytes: entry 3 fills bytes 12 to 15.
        for (std::size_t i = 0; i < image->invert.size(); ++i) {
            if (image->invert[i] == 1) std::memset(mask.data() + i * 4, 0xFF, 4);
        }
        auto invert = create_image(device_.Get(), mask.data(), image->width, image->height);
        if (!invert) return std::move(invert).take_error();
        invert_ = std::move(*invert);
    }
    // Stored last, because draw takes colour_ as the sign that the image is complete.
    colour_ = std::move(*colour);
    image_width_ = image->width;
    image_height_ = image->height;
    return {};
}

// Sets all the pipeline state it relies on, since other passes use the same context, and expects
// the picture below the pointer to be in the target already.
Status PointerRenderer::draw(ID3D11DeviceContext* context, std::int32_t x, std::int32_t y) {
    if (!colour_) return {};
    // Nothing has been uploaded, or the shape had no image: this is not an error.
    if (!pointer_touches_picture(x, y, image_width_, image_height_, desktop_width_, desktop_height_)) return {};

    // The rectangle is relative to the desktop and the viewport covers the whole target, so the
    // pointer scales with the picture; the rasterizer clips what lies outside.
    const PointerRect rect =
        pointer_clip_space_rect(x, y, image_width_, image_height_, desktop_width_, desktop_height_);
    // Discard hands out fresh memory, so a draw still queued with the previous rectangle keeps its
    // values and the CPU does not wait for it.
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (const HRESULT hr = context->Map(rect_.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped); FAILED(hr)) {
        return make_error(hresult_text("Map (pointer rectangle)", hr));
    }
    const float values[4] = {rect.left, rect.top, rect.right, rect.bottom};
    std::memcpy(mapped.pData, values, sizeof values);
    context->Unmap(rect_.Get(), 0);

    // With a desktop 3840 wide and a target 1920 wide, a pointer of 64 desktop pixels covers 32
    // target pixels.
    const D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(target_width_), static_cast<float>(target_height_),
                                  0.0f, 1.0f};
    context->RSSetViewports(1, &viewport);
    context->RSSetState(rasterizer_.Get());
    ID3D11RenderTargetView* targets[] = {target_.Get()};
    context->OMSetRenderTargets(1, targets, nullptr);
    // No vertex buffer is bound: the shader makes the corners from the ids 0 to 3, which give
    // (0,0), (1,0), (0,1) and (1,1).
    context->IASetInputLayout(nullptr);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    context->VSSetShader(vertex_.Get(), nullptr, 0);
    ID3D11Buffer* buffers[] = {rect_.Get()};
    context->VSSetConstantBuffers(0, 1, buffers);
    context->PSSetShader(pixel_.Get(), nullptr, 0);
    ID3D11SamplerState* samplers[] = {sampler_.Get()};
    context->PSSetSamplers(0, 1, samplers);
    context->OMSetBlendState(alpha_blend_.Get(), nullptr, 0xFFFFFFFF);
    ID3D11ShaderResourceView* colour[] = {colour_.Get()};
    context->PSSetShaderResources(0, 1, colour);
    context->Draw(4, 0);
    // Runs after the colour quad and over the same rectangle, so it inverts what the target holds
    // by then. Sampler, shaders and placement stay bound from the first draw.
    if (invert_) {
        ID3D11ShaderResourceView* invert[] = {invert_.Get()};
        context->PSSetShaderResources(0, 1, invert);
        context->OMSetBlendState(invert_blend_.Get(), nullptr, 0xFFFFFFFF);
        context->Draw(4, 0);
    }
    // Unbinds the image and the target and restores default blending, so that later work on this
    // context can read the picture and does not inherit the pointer's blend state.
    ID3D11ShaderResourceView* no_view[] = {nullptr};
    context->PSSetShaderResources(0, 1, no_view);
    context->OMSetRenderTargets(0, nullptr, nullptr);
    context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    return {};
}

}  // namespace veilcast
