// The fake encoder transform.
#include "fakes/fake_mft.hpp"

#include <mferror.h>

#include <cstring>

namespace veilcast::test {

using Microsoft::WRL::ComPtr;

// CODECAPI_AVEncVideoForceKeyFrame
constexpr GUID kForceKeyFrame = {0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};

// Raised by the constructor and lowered by the destructor, so a count that stays above zero after
// a test shows a reference that was not released.
int FakeMft::live = 0;

// The object starts with one reference, and the returned pointer becomes its owner. The attribute
// store is created here so that GetAttributes has one to hand out.
ComPtr<FakeMft> FakeMft::make(bool has_codec_api) {
    ComPtr<FakeMft> mft;
    *mft.GetAddressOf() = new FakeMft();  // taken over: MinGW's ComPtr::Attach adds a reference
    mft->has_codec_api = has_codec_api;
    MFCreateAttributes(&mft->attributes, 4);
    return mft;
}

// IUnknown is answered through the IMFTransform base, so every query for it gives the same
// pointer, as COM identity requires. Each cast picks the base whose vtable the caller expects.
// With has_codec_api false, ICodecAPI is refused like an unknown interface.
HRESULT FakeMft::QueryInterface(REFIID iid, void** out) {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMFTransform)) {
        *out = static_cast<IMFTransform*>(this);
    } else if (IsEqualIID(iid, IID_IMFMediaEventGenerator)) {
        *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (has_codec_api && IsEqualIID(iid, IID_ICodecAPI)) {
        *out = static_cast<ICodecAPI*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG FakeMft::Release() {
    // The count goes into a local because refs_ no longer exists after the delete.
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
}

HRESULT FakeMft::GetAttributes(IMFAttributes** out) {
    calls += "attributes;";
    *out = attributes.Get();
    // The caller receives a reference of its own, which it must release.
    attributes->AddRef();
    return S_OK;
}

HRESULT FakeMft::SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) {
    // Logged before the checks, so a refused call shows up in calls too.
    calls += "output type;";
    if (stream != 0 || flags != 0 || !type) return E_INVALIDARG;
    output_type = type;
    return S_OK;
}

HRESULT FakeMft::SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) {
    calls += "input type;";
    if (stream != 0 || flags != 0 || !type) return E_INVALIDARG;
    if (!output_type) return MF_E_TRANSFORM_TYPE_NOT_SET;  // an encoder takes its output type first
    input_type = type;
    return S_OK;
}

HRESULT FakeMft::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
    switch (message) {
        case MFT_MESSAGE_SET_D3D_MANAGER:
            calls += "d3d manager;";
            // The manager's pointer is kept as a plain number, and no reference is taken on it.
            d3d_manager = param;
            break;
        case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING: calls += "begin streaming;"; break;
        case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
            calls += "start of stream;";
            // This first request starts the automatic cycle; afterwards each accepted ProcessInput
            // queues the next one.
            if (automatic) events.push_back(METransformNeedInput);
            break;
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM: calls += "end of stream;"; break;
        case MFT_MESSAGE_NOTIFY_END_STREAMING: calls += "end streaming;"; break;
        default: calls += "other message;"; break;
    }
    return S_OK;
}

HRESULT FakeMft::ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) {
    calls += "input;";
    if (stream != 0 || flags != 0 || !sample) return E_INVALIDARG;
    ++inputs;
    // A getter that fails without writing leaves -1 in the record, which keeps a missing time
    // apart from a time of zero.
    LONGLONG time = -1, duration = -1;
    sample->GetSampleTime(&time);
    sample->GetSampleDuration(&duration);
    sample_times.push_back(time);
    sample_durations.push_back(duration);
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFDXGIBuffer> surface;
    // One sample without a DXGI buffer clears the flag, and later samples do not set it again.
    if (FAILED(sample->GetBufferByIndex(0, &buffer)) || FAILED(buffer.As(&surface))) input_on_gpu = false;
    if (automatic) {
        // With inputs_before_output at 3, inputs 1 and 2 queue a request for input alone, while
        // input 3 and each later one queue output first and then the request.
        if (inputs >= inputs_before_output) events.push_back(METransformHaveOutput);
        events.push_back(METransformNeedInput);
    }
    return S_OK;
}

HRESULT FakeMft::ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) {
    calls += "output;";
    // The caller must leave pSample null, because this transform allocates its output samples
    // itself.
    if (flags != 0 || count != 1 || !buffers || !status || buffers[0].dwStreamID != 0 || buffers[0].pSample) {
        return E_INVALIDARG;
    }
    ++outputs;
    ComPtr<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(16, &buffer);
    BYTE* bytes = nullptr;
    buffer->Lock(&bytes, nullptr, nullptr);
    std::memset(bytes, 0, 16);
    bytes[0] = static_cast<BYTE>(outputs);  // which output this is
    bytes[1] = static_cast<BYTE>(inputs);   // how many pictures it had taken
    buffer->Unlock();
    buffer->SetCurrentLength(16);
    IMFSample* sample = nullptr;
    MFCreateSample(&sample);
    sample->AddBuffer(buffer.Get());
    // A forced key frame marks one output: the flag is cleared below, so the next sample carries
    // no clean point unless SetValue asks again.
    if (key_pending) sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    key_pending = false;
    // The reference from MFCreateSample passes to the caller, hence the raw pointer instead of a
    // ComPtr.
    buffers[0].pSample = sample;
    *status = 0;
    return S_OK;
}

HRESULT FakeMft::GetEvent(DWORD flags, IMFMediaEvent** event) {
    if (flags != MF_EVENT_FLAG_NO_WAIT) return E_INVALIDARG;  // the encoder never blocks on the transform
    // Checked before the queue, so events already waiting stay there while the failure is set.
    if (FAILED(event_failure)) return event_failure;
    if (events.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    const MediaEventType type = events.front();
    events.pop_front();
    // Logged on delivery, not when queued, so calls shows where each event fell among the caller's
    // own calls.
    calls += type == METransformNeedInput ? "need input;" : type == METransformHaveOutput ? "have output;" : "event;";
    return MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, event);
}

HRESULT FakeMft::SetValue(const GUID* property, VARIANT* value) {
    if (!property || !value) return E_INVALIDARG;
    // A VT_BOOL is stored as 1 or 0; a value of another type is read through ulVal.
    CodecValue recorded{*property, value->vt,
                        value->vt == VT_BOOL ? (value->boolVal == VARIANT_TRUE ? 1u : 0u) : value->ulVal};
    codec_values.push_back(recorded);
    if (IsEqualGUID(*property, kForceKeyFrame)) key_pending = true;
    return S_OK;
}

}  // namespace veilcast::test
