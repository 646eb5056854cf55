// The fake video device and context.
#include "fakes/fake_video_processor.hpp"

namespace veilcast::test {

namespace {

using Microsoft::WRL::ComPtr;

// One counter for all the fakes here. A static member of the Child template would instead give
// each instantiation a count of its own.
int& live() {
    static int count = 0;
    return count;
}

// Supplies the live count and the interface check for the simple objects. The interface ID is a
// template argument, so each class below only names its stub and its ID.
template <class Base, const IID* Iid>
class Child : public Counted<Base> {
public:
    Child() { ++live(); }
    ~Child() override { --live(); }
    bool answers(REFIID iid) const override { return IsEqualIID(iid, *Iid); }
};

class Enumerator final : public Child<StubVideoProcessorEnumerator, &IID_ID3D11VideoProcessorEnumerator> {};
class Processor final : public Child<StubVideoProcessor, &IID_ID3D11VideoProcessor> {};
class InputView final : public Child<StubVideoProcessorInputView, &IID_ID3D11VideoProcessorInputView> {};

class OutputView final : public Child<StubVideoProcessorOutputView, &IID_ID3D11VideoProcessorOutputView> {
public:
    // The ComPtr takes its own reference, so the texture stays alive as long as the view does.
    explicit OutputView(ID3D11Resource* resource) : resource_(resource) {}
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override {
        *resource = resource_.Get();
        // The caller receives a reference of its own to release; the view keeps the one it holds.
        resource_->AddRef();
    }

private:
    ComPtr<ID3D11Resource> resource_;
};

class VideoDevice final : public Counted<StubVideoDevice> {
public:
    explicit VideoDevice(VideoProcessorLog& log) : log_(log) { ++live(); }
    ~VideoDevice() override { --live(); }
    bool answers(REFIID iid) const override { return IsEqualIID(iid, IID_ID3D11VideoDevice); }

    HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                             ID3D11VideoProcessorEnumerator** out) override {
        log_.calls += "enumerator;";
        log_.content = *desc;
        if (FAILED(log_.fail_enumerator)) return log_.fail_enumerator;
        *out = new Enumerator();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, UINT rate_index,
                                                   ID3D11VideoProcessor** out) override {
        log_.calls += "processor;";
        log_.rate_conversion_index = rate_index;
        if (!enumerator) return E_INVALIDARG;
        if (FAILED(log_.fail_processor)) return log_.fail_processor;
        *out = log_.processor_without_interface ? nullptr : new Processor();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(ID3D11Resource* resource,
                                                            ID3D11VideoProcessorEnumerator* enumerator,
                                                            const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                            ID3D11VideoProcessorInputView** out) override {
        log_.calls += "input view;";
        log_.input_resource = resource;
        log_.input_desc = *desc;
        if (!enumerator) return E_INVALIDARG;
        if (FAILED(log_.fail_input_view)) return log_.fail_input_view;
        *out = new InputView();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(ID3D11Resource* resource,
                                                             ID3D11VideoProcessorEnumerator* enumerator,
                                                             const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                                             ID3D11VideoProcessorOutputView** out) override {
        log_.calls += "output view;";
        log_.output_resources.push_back(resource);
        log_.output_descs.push_back(*desc);
        if (!enumerator || !resource) return E_INVALIDARG;
        if (FAILED(log_.fail_output_view)) return log_.fail_output_view;
        *out = new OutputView(resource);
        return S_OK;
    }

private:
    VideoProcessorLog& log_;
};

class VideoContext final : public Counted<StubVideoContext1> {
public:
    explicit VideoContext(VideoProcessorLog& log) : log_(log) { ++live(); }
    ~VideoContext() override { --live(); }
    bool answers(REFIID iid) const override {
        // The flag is read at each query, so a test can take the newer interface away even after
        // the object was made. Callers then have to manage with the base interface.
        return IsEqualIID(iid, IID_ID3D11VideoContext) || IsEqualIID(iid, IID_ID3D11DeviceChild) ||
               (log_.has_context1 && IsEqualIID(iid, IID_ID3D11VideoContext1));
    }

    void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor*, UINT stream,
                                                              DXGI_COLOR_SPACE_TYPE space) override {
        log_.calls += "stream colour space;";
        if (stream == 0) log_.stream_color_space = space;
    }
    void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor*,
                                                              DXGI_COLOR_SPACE_TYPE space) override {
        log_.calls += "output colour space;";
        log_.output_color_space = space;
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor*, UINT stream,
                                                              D3D11_VIDEO_FRAME_FORMAT format) override {
        log_.calls += "frame format;";
        if (stream == 0) log_.frame_format = format;
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor*, UINT stream,
                                                                     WINBOOL enable) override {
        log_.calls += "auto processing;";
        if (stream == 0) log_.auto_processing = enable ? 1 : 0;
    }
    HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                                                UINT frame, UINT count,
                                                const D3D11_VIDEO_PROCESSOR_STREAM* streams) override {
        log_.blt_views.push_back(view);
        log_.blt_frame = frame;
        log_.blt_stream_count = count;
        if (!processor || !view || count != 1 || !streams) return E_INVALIDARG;
        log_.blt_stream = streams[0];
        return log_.fail_blt;
    }

private:
    VideoProcessorLog& log_;
};

}  // namespace

// Covers the device, the context and everything they created, so a test can check that it returns
// to its earlier value once all is released.
int live_video_fakes() { return live(); }

// Both objects write to the one log, so its call text keeps the order across device and context.
FakeVideoInterfaces make_fake_video(VideoProcessorLog& log) {
    FakeVideoInterfaces video;
    // Taken over without a reference of their own (MinGW's ComPtr::Attach adds one).
    *video.video_device.GetAddressOf() = new VideoDevice(log);
    *video.video_context.GetAddressOf() = new VideoContext(log);
    return video;
}

HRESULT fake_create_texture(VideoProcessorLog& log, ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc,
                            ID3D11Texture2D** texture) {
    // Keeps the description as requested, which the texture itself will not show.
    log.texture_descs.push_back(desc);
    if (log.refuse_textures) return E_INVALIDARG;
    // Refuses only requests with the encoder flag, so a caller can retry without it. Such a retry
    // leaves two descriptions in the log: the refused one, then the one created.
    if (log.refuse_encoder_bind && (desc.BindFlags & D3D11_BIND_VIDEO_ENCODER) != 0) return E_INVALIDARG;
    // The size and the other fields stay as requested. The format and bind flags are replaced, so
    // the device need not support video formats or encoder binding. GetDesc on the result
    // therefore reports BGRA with a render target binding.
    D3D11_TEXTURE2D_DESC real = desc;
    real.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    real.BindFlags = D3D11_BIND_RENDER_TARGET;
    return device->CreateTexture2D(&real, nullptr, texture);
}

}  // namespace veilcast::test
