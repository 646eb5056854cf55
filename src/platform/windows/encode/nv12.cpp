// The NV12 conversion over the Direct3D 11 video processor: created once per encoder; each
// conversion is one video processor blit into the next texture of the ring.
#include "platform/windows/encode/nv12.hpp"

#include <d3d11_1.h>

#include <utility>

#include "platform/windows/win32_error.hpp"

namespace veilcast {

namespace {

using Microsoft::WRL::ComPtr;

// Builds a Direct3D 11 video processor that turns one BGRA texture into NV12 and runs it once per
// frame. create collects the device's video interfaces and hands them to create_with, which does
// the setup in dependency order: enumerator, processor, input view, colour spaces, then the ring's
// textures with their output views. A failed step returns an error naming the call, and the
// half-built converter is released with its unique_ptr. After that, convert needs only the
// context, the processor, the views and the ring position kept in the object.
Error failure(const char* what, HRESULT hr) { return make_error(hresult_text(what, hr)); }

// A call that succeeds without handing back its interface fails all the same. (The pointer is
// read here, after the call: an argument of the call itself could be read before it.)
template <class T>
HRESULT checked(HRESULT hr, const ComPtr<T>& out) {
    // A failing code passes through unchanged, so the error text shows the driver's own HRESULT;
    // E_POINTER replaces only a success that left the pointer null.
    return SUCCEEDED(hr) && !out ? E_POINTER : hr;
}

}  // namespace

Result<std::unique_ptr<Nv12Converter>> Nv12Converter::create(const TextureTarget& source, std::uint32_t fps) {
    ID3D11Device* device = source.device;
    if (!device || !source.texture) return failure("Nv12Converter", E_POINTER);
    VideoInterfaces video;
    HRESULT hr = checked(device->QueryInterface(IID_PPV_ARGS(&video.video_device)), video.video_device);
    if (FAILED(hr)) return failure("QueryInterface(ID3D11VideoDevice)", hr);
    ComPtr<ID3D11DeviceContext> context;
    // GetImmediateContext returns void, so the null test is the only way to notice that no context
    // came back.
    device->GetImmediateContext(&context);
    if (!context) return failure("GetImmediateContext", E_POINTER);
    hr = checked(context.As(&video.video_context), video.video_context);
    if (FAILED(hr)) return failure("QueryInterface(ID3D11VideoContext)", hr);
    ComPtr<ID3D11Device> owner(device);
    // The lambda holds its own reference to the device, so create_texture stays callable however
    // long the VideoInterfaces are kept.
    video.create_texture = [owner](const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** texture) {
        return owner->CreateTexture2D(&desc, nullptr, texture);
    };
    return create_with(std::move(video), source, fps);
}

Result<std::unique_ptr<Nv12Converter>> Nv12Converter::create_with(VideoInterfaces video, const TextureTarget& source,
                                                                  std::uint32_t fps) {
    if (!video.video_device || !video.video_context || !video.create_texture || !source.texture) {
        return failure("Nv12Converter", E_POINTER);
    }
    const std::uint32_t width = source.width;
    const std::uint32_t height = source.height;
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    std::unique_ptr<Nv12Converter> converter(new Nv12Converter());
    converter->video_context_ = video.video_context;
    ID3D11VideoDevice* device = video.video_device.Get();
    ID3D11VideoContext* context = video.video_context.Get();

    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    // Rates are fractions: 60 fps is 60/1. Input and output rates are equal, so no frame rate
    // conversion is asked for.
    content.InputFrameRate = {fps, 1};
    content.InputWidth = width;
    content.InputHeight = height;
    content.OutputFrameRate = {fps, 1};
    content.OutputWidth = width;  // no scaling here: the composition made the size
    content.OutputHeight = height;
    content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
    HRESULT hr = checked(device->CreateVideoProcessorEnumerator(&content, &enumerator), enumerator);
    if (FAILED(hr)) return failure("CreateVideoProcessorEnumerator", hr);
    // The 0 is the rate conversion index, the first group of capabilities the enumerator offers.
    hr = checked(device->CreateVideoProcessor(enumerator.Get(), 0, &converter->processor_), converter->processor_);
    if (FAILED(hr)) return failure("CreateVideoProcessor", hr);

    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input{};
    // A FourCC of 0 makes the view take the texture's own DXGI format.
    input.FourCC = 0;
    input.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    input.Texture2D.MipSlice = 0;
    input.Texture2D.ArraySlice = 0;
    // The view is tied to this texture, not to a snapshot of it: each blit reads what the texture
    // holds then. Another source texture needs another converter.
    hr = checked(
        device->CreateVideoProcessorInputView(source.texture, enumerator.Get(), &input, &converter->input_view_),
        converter->input_view_);
    if (FAILED(hr)) return failure("CreateVideoProcessorInputView", hr);

    ID3D11VideoProcessor* processor = converter->processor_.Get();
    // Without ID3D11VideoContext1 the processor's default colour spaces apply.
    ComPtr<ID3D11VideoContext1> context1;
    if (SUCCEEDED(video.video_context.As(&context1)) && context1) {
        // Full-range RGB goes in and studio-range YCbCr comes out, so white at 255 becomes luma
        // 235 and black at 0 becomes 16.
        context1->VideoProcessorSetStreamColorSpace1(processor, 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
        context1->VideoProcessorSetOutputColorSpace1(processor, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    }
    context->VideoProcessorSetStreamFrameFormat(processor, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Automatic processing is on by default and lets the driver apply its own picture
    // enhancements; off, the blit only converts.
    context->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);

    // Each slot tries both bind flags first and falls back by itself, so one refused texture does
    // not decide for the others.
    for (Slot& slot : converter->outputs_) {
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = width;
        desc.Height = height;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_NV12;
        desc.SampleDesc = {1, 0};
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER;
        hr = checked(video.create_texture(desc, &slot.texture), slot.texture);
        if (FAILED(hr)) {
            // Some drivers refuse NV12 textures bindable for the encoder: render target alone.
            slot.texture.Reset();
            desc.BindFlags = D3D11_BIND_RENDER_TARGET;
            hr = checked(video.create_texture(desc, &slot.texture), slot.texture);
            if (FAILED(hr)) return failure("CreateTexture2D(NV12)", hr);
        }
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output{};
        output.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        output.Texture2D.MipSlice = 0;
        // The output view requires a texture with the render target bind flag, which is why both
        // attempts above keep that flag.
        hr = checked(device->CreateVideoProcessorOutputView(slot.texture.Get(), enumerator.Get(), &output, &slot.view),
                     slot.view);
        if (FAILED(hr)) return failure("CreateVideoProcessorOutputView", hr);
    }
    converter->next_ = 0;
    return converter;
}

Result<ComPtr<ID3D11Texture2D>> Nv12Converter::convert() {
    const unsigned slot = next_;
    // The index wraps with the ring: after slot 3, (3 + 1) % 4 gives slot 0.
    next_ = (slot + 1) % kRingSize;
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.OutputIndex = 0;
    stream.InputFrameOrField = 0;
    stream.PastFrames = 0;
    stream.FutureFrames = 0;
    stream.pInputSurface = input_view_.Get();
    // Output frame 0 and one stream. The blit is GPU work queued on the context, so success does
    // not mean that the pixels are already written.
    const HRESULT hr = video_context_->VideoProcessorBlt(processor_.Get(), outputs_[slot].view.Get(), 0, 1, &stream);
    if (FAILED(hr)) return failure("VideoProcessorBlt", hr);
    return outputs_[slot].texture;
}

}  // namespace veilcast
