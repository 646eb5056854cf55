// Fakes of the Direct3D 11 video device and video context on top of a real device (Wine has no
// video processor): they record what the NV12 converter asks for, create real textures of the
// size asked for (Wine has no NV12 textures either), and fail where a test tells them to.
#pragma once

#include <d3d11_1.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "fakes/d3d11_video_stubs.hpp"

namespace veilcast::test {

// IUnknown for a fake: reference counted, answering its own interfaces.
template <class Base>
class Counted : public Base {
public:
    Counted() = default;
    virtual ~Counted() = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG refs = --refs_;
        if (refs == 0) delete this;
        return refs;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || answers(iid)) {
            *out = static_cast<Base*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    virtual bool answers(REFIID iid) const = 0;

private:
    ULONG refs_ = 1;
};

// Every fake object alive, of any kind: zero once everything made was released.
int live_video_fakes();

struct VideoProcessorLog {
    // What the test asks for.
    bool has_context1 = true;
    HRESULT fail_enumerator = S_OK, fail_processor = S_OK, fail_input_view = S_OK, fail_output_view = S_OK;
    bool processor_without_interface = false;
    bool refuse_encoder_bind = false;  // NV12 textures with D3D11_BIND_VIDEO_ENCODER fail
    bool refuse_textures = false;      // every texture fails
    HRESULT fail_blt = S_OK;

    // What was asked.
    std::string calls;
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    UINT rate_conversion_index = 99;
    ID3D11Resource* input_resource = nullptr;
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_desc{};
    std::vector<D3D11_TEXTURE2D_DESC> texture_descs;  // every attempt
    std::vector<ID3D11Resource*> output_resources;
    std::vector<D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC> output_descs;
    DXGI_COLOR_SPACE_TYPE stream_color_space{}, output_color_space{};
    D3D11_VIDEO_FRAME_FORMAT frame_format{};
    int auto_processing = -1;
    std::vector<ID3D11VideoProcessorOutputView*> blt_views;
    UINT blt_frame = 99, blt_stream_count = 0;
    D3D11_VIDEO_PROCESSOR_STREAM blt_stream{};
};

// The converter's video interfaces over `device`, recording into `log`.
struct FakeVideoInterfaces {
    Microsoft::WRL::ComPtr<ID3D11VideoDevice> video_device;
    Microsoft::WRL::ComPtr<ID3D11VideoContext> video_context;
};
FakeVideoInterfaces make_fake_video(VideoProcessorLog& log);
// Creates a real BGRA texture of the size asked for on `device` (Wine has no NV12), recording.
HRESULT fake_create_texture(VideoProcessorLog& log, ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc,
                            ID3D11Texture2D** texture);

}  // namespace veilcast::test
