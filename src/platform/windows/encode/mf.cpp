// The Media Foundation encoder: enumeration of the adapter's hardware encoders, the transform's
// attributes and codec settings, the media types, and the asynchronous event loop per picture.
#include "platform/windows/encode/mf.hpp"

#include <dxgi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <strmif.h>  // ICodecAPI (icodecapi.h clashes with it)

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/format.hpp"
#include "platform/windows/library_loading.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32_error.hpp"

// Missing from the MinGW-w64 headers (exported by mfplat), written from the public documentation.
extern "C" HRESULT WINAPI MFTEnum2(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                                   const MFT_REGISTER_TYPE_INFO* output_type, IMFAttributes* attributes,
                                   IMFActivate*** activates, UINT32* count);

namespace veilcast {

namespace {

using Microsoft::WRL::ComPtr;

// The enumeration attribute that limits MFTEnum2 to the encoders of one adapter.
constexpr GUID kMftEnumAdapterLuid = {0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
// Codec API properties (codecapi.h cannot be included beside icodecapi.h with MinGW-w64).
constexpr GUID kAvLowLatencyMode = {0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
constexpr GUID kAvEncCommonRateControlMode = {
    0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
constexpr GUID kAvEncCommonMeanBitRate = {0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
constexpr GUID kAvEncMpvDefaultBPictureCount = {
    0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
constexpr GUID kAvEncMpvGopSize = {0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
constexpr GUID kAvEncCommonQualityVsSpeed = {
    0x98332df8, 0x03cd, 0x476b, {0x89, 0xfa, 0x3f, 0x9e, 0x44, 0x2d, 0xec, 0x9f}};
constexpr GUID kAvEncVideoForceKeyFrame = {
    0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};
constexpr std::uint32_t kCbr = 0;  // eAVEncCommonRateControlMode_CBR

// Room reserved once for the encoded picture, 8 MiB. It is not a limit: the vector grows if a
// picture is larger.
constexpr std::size_t kOutputCapacity = 8 * 1024 * 1024;

// How long one picture may take from its submission to its output. The transform's events are
// polled, not waited for: a transform that wants more input before its first output sends
// nothing more, and a blocking wait would then never return to the service thread.
constexpr std::chrono::milliseconds kPictureDeadline{500};

// Tells three timeouts apart: the picture was never asked for, it was taken but the transform
// wants another before giving output, or it was taken and nothing followed.
std::string no_event_text(bool given, bool needs_input) {
    if (!given) return format("the transform asked for no picture within {} ms", kPictureDeadline.count());
    if (needs_input) {
        return format("the transform gave no output within {} ms: it asks for another picture first",
                      kPictureDeadline.count());
    }
    return format("the transform gave no output within {} ms", kPictureDeadline.count());
}

// The result refers to a Media Foundation constant, so callers may keep the reference.
const GUID& subtype_of(Codec codec) {
    switch (codec) {
        case Codec::H264: return MFVideoFormat_H264;
        case Codec::Hevc: return MFVideoFormat_HEVC;
        case Codec::Av1: break;
    }
    return MFVideoFormat_AV1;
}

// The variant's type must be the one the property expects, here an unsigned 32-bit number. The
// result goes back to the caller, because some settings may be refused without harm and others may
// not.
HRESULT set_ui4(ICodecAPI* api, const GUID& property, std::uint32_t value) {
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_UI4;
    variant.ulVal = value;
    return api->SetValue(&property, &variant);
}

HRESULT set_true(ICodecAPI* api, const GUID& property) {
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so a plain C++ true would not be the same value.
    variant.boolVal = VARIANT_TRUE;
    return api->SetValue(&property, &variant);
}

// Size, rate, square pixels, progressive, studio range and the BT.709 matrix: what both media
// types share.
HRESULT set_video_format(IMFMediaType* type, const GUID& subtype, const EncoderConfig& config) {
    // Each step runs only if the one before succeeded, so the caller gets the first failure.
    HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type, MF_MT_FRAME_SIZE, config.width, config.height);
    // The rate is a fraction: 60 fps is stored as 60 over 1.
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE, config.fps, 1);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
    return hr;
}

// open_mf_encoder makes the object early and fills its members step by step. A failure on the way
// destroys it half filled, so the destructor must cope with members that are still null.
class MfEncoder final : public Encoder {
public:
    // Media Foundation counts time in units of 100 ns, 10,000,000 to the second: 60 fps gives
    // 166,666 per picture. The rate must not be 0, which open_mf_encoder checks before it comes
    // here.
    MfEncoder(Codec codec, const FrameTarget& target, std::string name, std::uint32_t fps)
        : codec_(codec), target_(target), name_(std::move(name)), frame_duration_(10'000'000 / fps) {
        output_.reserve(kOutputCapacity);
    }
    ~MfEncoder() override {
        // The transform is told that the stream has ended while it still has its device manager.
        if (transform_) {
            transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
            transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        }
        // The transform goes first, since it works with the device manager and with the
        // converter's textures; the converter goes last.
        transform_.Reset();
        events_.Reset();
        codec_api_.Reset();
        device_manager_.Reset();
        converter_.reset();
    }
    MfEncoder(const MfEncoder&) = delete;
    MfEncoder& operator=(const MfEncoder&) = delete;

    std::string name() const override { return name_; }
    Codec codec() const override { return codec_; }
    Result<EncodedFrame> encode(bool keyframe) override;
    // Changes the mean bitrate of the running transform; 20000 kbps is passed as 20,000,000 bits
    // per second. Unlike at the opening, a refusal is reported.
    Status set_bitrate(std::uint32_t kbps) override {
        if (!codec_api_) return make_error("no ICodecAPI");
        const HRESULT hr = set_ui4(codec_api_.Get(), kAvEncCommonMeanBitRate, kbps * 1000);
        if (FAILED(hr)) return make_error(hresult_text("ICodecAPI::SetValue(CODECAPI_AVEncCommonMeanBitRate)", hr));
        return {};
    }

    Codec codec_;
    // Every copy of the target held here counts towards that, so it must live as long as the
    // encoder.
    FrameTarget target_;  // its owner keeps the composed texture and the device alive
    std::string name_;
    std::unique_ptr<Nv12Converter> converter_;
    ComPtr<IMFTransform> transform_;
    // Another interface of the same object as `transform_`, used to read its events.
    ComPtr<IMFMediaEventGenerator> events_;
    ComPtr<IMFDXGIDeviceManager> device_manager_;
    // Null when the transform does not offer the interface; encode and set_bitrate check for that.
    ComPtr<ICodecAPI> codec_api_;
    // The frame returned by encode is a view into this vector, so its bytes hold only until the
    // next output is collected or the encoder is destroyed.
    std::vector<std::uint8_t> output_;
    std::int64_t sample_count_ = 0;
    std::int64_t frame_duration_;
    // Outlives a single encode call: a request for input that arrives while one picture's output
    // is awaited is used for the next picture.
    bool needs_input_ = false;

private:
    // Takes the transform's output sample into `output_`; its clean-point flag in `keyframe`.
    Status collect_output(bool& keyframe);
};

// Copies the bytes out, so the transform's sample can go back to it as soon as this returns.
Status MfEncoder::collect_output(bool& keyframe) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    buffer.dwStreamID = 0;
    buffer.pSample = nullptr;  // the transform supplies the sample
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &buffer, &status);
    // The caller owns any event collection handed back, so it is released before the result is
    // looked at.
    if (buffer.pEvents) buffer.pEvents->Release();
    // Owned before the failure check, so a sample that comes with an error is released too.
    ComPtr<IMFSample> sample;
    *sample.GetAddressOf() = buffer.pSample;  // the reference the transform handed over
    if (FAILED(hr)) return make_error(hresult_text("IMFTransform::ProcessOutput", hr));
    if (!sample) return make_error("encoder returned no sample");
    UINT32 clean_point = 0;
    // A sample without the flag counts as an ordinary picture.
    keyframe = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point != 0;
    ComPtr<IMFMediaBuffer> contiguous;
    // A sample may hold its data in several buffers; this gives one run of bytes to copy.
    HRESULT step = sample->ConvertToContiguousBuffer(&contiguous);
    if (SUCCEEDED(step) && !contiguous) step = E_POINTER;
    if (FAILED(step)) return make_error(hresult_text("IMFSample::ConvertToContiguousBuffer", step));
    BYTE* bytes = nullptr;
    DWORD length = 0;
    step = contiguous->Lock(&bytes, nullptr, &length);
    if (FAILED(step)) return make_error(hresult_text("IMFMediaBuffer::Lock", step));
    // Clearing keeps the reserved memory, so ordinary pictures need no new allocation.
    output_.clear();
    output_.insert(output_.end(), bytes, bytes + length);
    // The pointer from Lock is no longer valid after this, so the copy comes first.
    contiguous->Unlock();
    return {};
}

// Converts the composed texture to NV12, wraps it as a sample, then runs the transform's events
// until this picture has been taken and output has followed. The caller is blocked meanwhile, for
// at most about the picture deadline once the sample is ready.
Result<EncodedFrame> MfEncoder::encode(bool keyframe) {
    // Set before the sample is submitted, so that it applies to this picture. A refusal is ignored
    // and gives an ordinary picture.
    if (keyframe && codec_api_) set_ui4(codec_api_.Get(), kAvEncVideoForceKeyFrame, 1);

    auto converted = converter_->convert();
    if (!converted) return std::move(converted).take_error();
    ComPtr<ID3D11Texture2D> texture = std::move(converted).value();

    ComPtr<IMFMediaBuffer> buffer;
    // Wraps the texture itself, subresource 0; no pixels are copied.
    HRESULT hr = MFCreateDXGISurfaceBuffer(IID_ID3D11Texture2D, texture.Get(), 0, FALSE, &buffer);
    if (FAILED(hr)) return make_error(hresult_text("MFCreateDXGISurfaceBuffer", hr));
    ComPtr<IMFSample> sample;
    hr = MFCreateSample(&sample);
    if (FAILED(hr)) return make_error(hresult_text("MFCreateSample", hr));
    hr = sample->AddBuffer(buffer.Get());
    if (FAILED(hr)) return make_error(hresult_text("IMFSample::AddBuffer", hr));
    // Times come from the count, not from a clock: at 60 fps the fourth sample starts at 3 *
    // 166,666 = 499,998.
    sample->SetSampleTime(sample_count_ * frame_duration_);
    sample->SetSampleDuration(frame_duration_);
    // Counted before submission, so a picture that fails later still uses up its time and the next
    // one does not repeat it.
    ++sample_count_;

    bool given = false;
    // One deadline covers both waits, for the request for input and for the output.
    const auto deadline = std::chrono::steady_clock::now() + kPictureDeadline;
    for (;;) {
        // Checked before events are read: the request may have come during the previous call, and
        // no second event would announce it.
        if (!given && needs_input_) {
            hr = transform_->ProcessInput(0, sample.Get(), 0);
            // One request allows one ProcessInput, so it is used up even if the call fails.
            needs_input_ = false;
            if (FAILED(hr)) return make_error(hresult_text("IMFTransform::ProcessInput", hr));
            given = true;
        }
        ComPtr<IMFMediaEvent> event;
        hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        // The deadline is looked at only when the queue is empty, so events already waiting are
        // handled first, even late ones.
        if (hr == MF_E_NO_EVENTS_AVAILABLE) {
            if (std::chrono::steady_clock::now() >= deadline) return make_error(no_event_text(given, needs_input_));
            Sleep(1);  // 1 ms at the timer resolution the service sets
            continue;
        }
        if (SUCCEEDED(hr) && !event) hr = E_POINTER;
        if (FAILED(hr)) return make_error(hresult_text("IMFMediaEventGenerator::GetEvent", hr));
        MediaEventType type = MEUnknown;
        hr = event->GetType(&type);
        if (FAILED(hr)) return make_error(hresult_text("IMFMediaEvent::GetType", hr));
        // With this picture already given, the request stays noted for the next call. Event types
        // other than these two are passed over.
        if (type == METransformNeedInput) {
            needs_input_ = true;
        } else if (type == METransformHaveOutput) {
            // Output is collected even if it will be dropped, because the transform expects one
            // ProcessOutput for each of these events.
            bool is_keyframe = false;
            // Output that arrives before this picture was taken is an older one's: dropped.
            if (Status collected = collect_output(is_keyframe); !collected) return std::move(collected).take_error();
            if (given) return EncodedFrame{ByteView(output_.data(), output_.size()), is_keyframe};
        }
    }
}

// Finding no encoder is not an error: the result then has a null transform, and open_mf_encoder
// words the message. Errors are kept for calls that fail.
Result<FoundTransform> find_system_transform(const GUID& subtype, const LUID& luid) {
    ComPtr<IMFAttributes> attributes;
    HRESULT hr = MFCreateAttributes(&attributes, 1);
    if (FAILED(hr)) return make_error(hresult_text("MFCreateAttributes", hr));
    // Keeps the search to the adapter that owns the texture; an encoder on another GPU could not
    // use its device.
    hr = attributes->SetBlob(kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&luid), sizeof(luid));
    if (FAILED(hr)) return make_error(hresult_text("IMFAttributes::SetBlob(MFT_ENUM_ADAPTER_LUID)", hr));
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, subtype};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    // No input type is asked for here; NV12 is proposed later through SetInputType. The sorting
    // flag puts the preferred encoder first, which is why the first entry is taken.
    hr = MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, nullptr, &output,
                  attributes.Get(), &activates, &count);
    if (FAILED(hr)) return make_error(hresult_text("MFTEnum2", hr));
    ComPtr<IMFActivate> first;
    // Each entry carries a reference that the caller must release. The first moves into `first`,
    // the others are released here.
    for (UINT32 i = 0; i < count; ++i) {
        if (i == 0) {
            *first.GetAddressOf() = activates[0];  // takes over the array's reference
        } else if (activates[i]) {
            activates[i]->Release();
        }
    }
    // Frees the array alone, not the objects it pointed to, so it comes after the loop.
    CoTaskMemFree(activates);
    FoundTransform found;
    if (!first) return found;
    // Stands in when the transform has no friendly name or the name cannot be converted.
    found.name = "hardware MFT";
    wchar_t* friendly = nullptr;
    UINT32 length = 0;
    if (SUCCEEDED(first->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &length)) && friendly) {
        found.name = narrow(std::wstring_view(friendly, length)).value_or(found.name);
        CoTaskMemFree(friendly);
    }
    hr = first->ActivateObject(IID_PPV_ARGS(&found.transform));
    if (SUCCEEDED(hr) && !found.transform) hr = E_POINTER;
    if (FAILED(hr)) return make_error(hresult_text("IMFActivate::ActivateObject", hr));
    return found;
}

}  // namespace

// Spreads presets 1 to 7 evenly over 0 to 100 in whole numbers: 1 gives 0, 2 gives 100 / 6 = 16, 4
// gives 50 and 7 gives 100. Larger presets count as 7.
std::uint32_t mf_quality_vs_speed(std::uint32_t preset) {
    // Handled apart because 0 * 100 - 100 would wrap around in unsigned arithmetic.
    if (preset == 0) return 0;
    return (std::min<std::uint32_t>(preset, 7) * 100 - 100) / 6;
}

// The real sources. open_mf_encoder reaches the transform search and the converter only through
// this struct, so a caller can pass others.
MfSources system_mf_sources() {
    MfSources sources;
    sources.find_transform = find_system_transform;
    sources.create_converter = Nv12Converter::create;
    return sources;
}

// The order matters: the device comes before the media types, the output type before the input
// type, and the streaming messages last. Every error text begins with the codec's name, so
// attempts for several codecs can be told apart.
Result<std::unique_ptr<Encoder>> open_mf_encoder(Codec codec, const EncoderConfig& config, const FrameTarget& target,
                                                 const MfSources& sources) {
    const std::string_view codec_name = codec_enumerator_name(codec);
    const auto fail = [&](const char* what, HRESULT hr) {
        return make_error(format("{}: {}", codec_name, hresult_text(what, hr)));
    };
    const TextureTarget* texture = target.texture();
    if (!texture || !texture->device || !texture->texture) return fail("the composed texture", E_POINTER);
    if (auto sized = check_target_size(target, config); !sized) {
        return make_error(format("{}: {}", codec_name, sized.error().message));
    }
    // The rate is a divisor in MfEncoder's constructor.
    if (config.fps == 0) return fail("the frame rate", E_INVALIDARG);

    // Windows N editions come without Media Foundation: its delay-loaded library is looked for
    // before the first call, which would otherwise end the program.
    if (!system_library_present(L"mfplat.dll")) {
        return make_error(
            format("{}: Media Foundation is not installed (Windows N editions need the Media Feature "
                   "Pack): {}",
                   codec_name, win32_error_text("mfplat.dll", GetLastError())));
    }
    HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);  // once per attempt; never shut down
    if (FAILED(hr)) return fail("MFStartup", hr);

    // The adapter is found through the texture's own device, so the encoder is looked for on the
    // GPU that holds the picture.
    ComPtr<IDXGIDevice> dxgi_device;
    hr = texture->device->QueryInterface(IID_PPV_ARGS(&dxgi_device));
    if (FAILED(hr)) return fail("QueryInterface(IDXGIDevice)", hr);
    ComPtr<IDXGIAdapter> adapter;
    hr = dxgi_device->GetAdapter(&adapter);
    if (FAILED(hr)) return fail("IDXGIDevice::GetAdapter", hr);
    DXGI_ADAPTER_DESC adapter_desc{};
    hr = adapter->GetDesc(&adapter_desc);
    if (FAILED(hr)) return fail("IDXGIAdapter::GetDesc", hr);

    const GUID& subtype = subtype_of(codec);
    auto found = sources.find_transform(subtype, adapter_desc.AdapterLuid);
    if (!found) return make_error(format("{}: {}", codec_name, found.error().message));
    if (!found->transform) return make_error(format("{}: no hardware MFT on this GPU", codec_name));

    // From here on the encoder owns what is made, and an early return releases it all through the
    // destructor.
    auto encoder = std::make_unique<MfEncoder>(codec, target, "MF " + found->name, config.fps);
    IMFTransform* transform = found->transform.Get();
    encoder->transform_ = found->transform;

    ComPtr<IMFAttributes> attributes;
    hr = transform->GetAttributes(&attributes);
    if (SUCCEEDED(hr) && !attributes) hr = E_POINTER;
    if (FAILED(hr)) return fail("IMFTransform::GetAttributes", hr);
    // An asynchronous transform refuses most calls until it is unlocked, so this comes before the
    // device manager and the media types.
    hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE);
    if (FAILED(hr)) return fail("IMFAttributes::SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK)", hr);
    attributes->SetUINT32(MF_LOW_LATENCY, TRUE);  // a hint: a refusal changes nothing

    UINT reset_token = 0;
    hr = MFCreateDXGIDeviceManager(&reset_token, &encoder->device_manager_);
    if (FAILED(hr)) return fail("MFCreateDXGIDeviceManager", hr);
    // The token from the creation proves to the manager that the caller may set its device.
    hr = encoder->device_manager_->ResetDevice(texture->device, reset_token);
    if (FAILED(hr)) return fail("IMFDXGIDeviceManager::ResetDevice", hr);
    hr = transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                   reinterpret_cast<ULONG_PTR>(encoder->device_manager_.Get()));
    if (FAILED(hr)) return fail("IMFTransform::ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER)", hr);

    // Without ICodecAPI the encoder still opens: key frames cannot be forced, nor the bitrate
    // changed. Every setting is a wish the transform may refuse.
    // IID_ICodecAPI: MinGW-w64 has no __uuidof for it.
    if (SUCCEEDED(
            transform->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(encoder->codec_api_.GetAddressOf()))) &&
        encoder->codec_api_) {
        ICodecAPI* api = encoder->codec_api_.Get();
        set_true(api, kAvLowLatencyMode);
        set_ui4(api, kAvEncCommonRateControlMode, kCbr);
        set_ui4(api, kAvEncCommonMeanBitRate, config.bitrate_kbps * 1000);
        // B pictures would make output wait for later pictures, while encode waits for each
        // picture's output before it returns.
        set_ui4(api, kAvEncMpvDefaultBPictureCount, 0);
        set_ui4(api, kAvEncMpvGopSize, 0);
        set_ui4(api, kAvEncCommonQualityVsSpeed, mf_quality_vs_speed(config.preset));
    } else {
        // Makes sure the pointer is null, which is what encode and set_bitrate test.
        encoder->codec_api_.Reset();
    }

    ComPtr<IMFMediaType> output_type;
    hr = MFCreateMediaType(&output_type);
    if (FAILED(hr)) return fail("MFCreateMediaType", hr);
    // The output type goes first: encoders work out which input types they accept from it.
    hr = set_video_format(output_type.Get(), subtype, config);
    if (SUCCEEDED(hr)) hr = output_type->SetUINT32(MF_MT_AVG_BITRATE, config.bitrate_kbps * 1000);
    if (SUCCEEDED(hr)) hr = output_type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
    if (SUCCEEDED(hr)) hr = output_type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
    if (FAILED(hr)) return fail("IMFMediaType (output)", hr);
    hr = transform->SetOutputType(0, output_type.Get(), 0);
    if (FAILED(hr)) return fail("IMFTransform::SetOutputType", hr);

    ComPtr<IMFMediaType> input_type;
    hr = MFCreateMediaType(&input_type);
    if (FAILED(hr)) return fail("MFCreateMediaType", hr);
    // The shared helper keeps size, rate and colour description the same on both sides.
    hr = set_video_format(input_type.Get(), MFVideoFormat_NV12, config);
    if (FAILED(hr)) return fail("IMFMediaType (input)", hr);
    hr = transform->SetInputType(0, input_type.Get(), 0);
    if (FAILED(hr)) return fail("IMFTransform::SetInputType", hr);

    // Made only once the transform has accepted NV12 input, so a refusal costs no converter.
    auto converter = sources.create_converter(*texture, config.fps);
    if (!converter) return make_error(format("{}: {}", codec_name, converter.error().message));
    encoder->converter_ = std::move(converter).value();

    // Only asynchronous transforms are used: they must generate events.
    hr = found->transform.As(&encoder->events_);
    // A transform without events could not drive the loop in encode, so the opening fails here.
    if (SUCCEEDED(hr) && !encoder->events_) hr = E_NOINTERFACE;
    if (FAILED(hr)) return fail("QueryInterface(IMFMediaEventGenerator)", hr);

    hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    if (FAILED(hr)) return fail("IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)", hr);
    // After this message the asynchronous transform begins to ask for input; encode reads those
    // events, so everything it uses must be in place by now.
    hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    if (FAILED(hr)) return fail("IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM)", hr);
    return std::unique_ptr<Encoder>(std::move(encoder));
}

}  // namespace veilcast
