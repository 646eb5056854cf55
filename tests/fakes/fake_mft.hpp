// A fake asynchronous hardware encoder transform: records the attributes, messages, codec API
// settings, media types and samples it is given, and answers through its event queue. In its
// automatic mode it asks for input after the start of the stream and after every picture, and
// announces output for each input from the one that `inputs_before_output` names on (a transform
// that holds pictures back); a test may instead queue the events itself. Its events are only
// polled: a queue that is empty stays empty, as a real transform's would.
#pragma once

#include <mfapi.h>
#include <mfidl.h>
#include <wrl/client.h>

#include <deque>
#include <string>
#include <vector>

#include "fakes/mf_transform_stubs.hpp"

namespace veilcast::test {

// The class of the fake when it is registered as a COM server.
constexpr CLSID kFakeMftClsid = {0x5c1e0a37, 0x8d2b, 0x4f61, {0x9a, 0x0e, 0x61, 0x7c, 0x33, 0x2d, 0x4b, 0x18}};

struct CodecValue {
    GUID property;
    VARTYPE type;
    std::uint32_t value;  // ulVal, or 1 for VARIANT_TRUE
};

class FakeMft final : public StubMFTransform, public StubMFMediaEventGenerator, public StubCodecAPI {
public:
    static Microsoft::WRL::ComPtr<FakeMft> make(bool has_codec_api = true);

    bool has_codec_api = true;
    bool automatic = true;         // queue events by itself
    int inputs_before_output = 1;  // inputs taken before the first output, in automatic mode
    HRESULT event_failure = S_OK;  // GetEvent fails with it when set
    std::deque<MediaEventType> events;
    std::string calls;
    ULONG_PTR d3d_manager = 0;
    std::vector<CodecValue> codec_values;
    Microsoft::WRL::ComPtr<IMFAttributes> attributes;
    Microsoft::WRL::ComPtr<IMFMediaType> output_type, input_type;
    std::vector<LONGLONG> sample_times, sample_durations;
    int inputs = 0, outputs = 0;
    bool input_on_gpu = true;  // every sample held a DXGI surface buffer
    bool key_pending = false;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override;
    // IMFTransform
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override;
    // IMFMediaEventGenerator
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
    // ICodecAPI
    HRESULT STDMETHODCALLTYPE SetValue(const GUID* property, VARIANT* value) override;

    static int live;

private:
    FakeMft() { ++live; }
    ~FakeMft() { --live; }
    ULONG refs_ = 1;
};

}  // namespace veilcast::test
