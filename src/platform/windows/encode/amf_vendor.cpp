// The AMF vendor layer: one encoder component on the capture's Direct3D 11 device, constant
// bitrate, the codec's ultra-low-latency usage and its fastest preset, one picture in flight.
#include "platform/windows/encode/amf_vendor.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/windows/encode/amf_api.hpp"

using namespace veilcast::amf;

// Plain data, zeroed at its making; what it holds is released by the state's owner below.
struct AmfState {
    // Kept loaded for as long as the state lives: the function tables that factory, context and
    // component point to are in this library.
    HMODULE library;
    // The runtime's own single object, not counted by reference, so StateRelease leaves it alone.
    AMFFactory* factory;
    AMFContext* context;
    AMFComponent* component;
    // Kept because amf_encode and amf_set_bitrate must pick the same family of property names as
    // the opening did.
    std::uint32_t codec;
};

namespace {

// The owner of one reference to an AMF interface: Release when it goes.
template <class T>
class AmfRef {
public:
    AmfRef() = default;
    ~AmfRef() {
        if (object_) object_->pVtbl->Release(object_);
    }
    // A copy would release the same reference twice.
    AmfRef(const AmfRef&) = delete;
    AmfRef& operator=(const AmfRef&) = delete;

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        // The member is cleared before Release runs, so the destructor finds null and does not
        // release again.
        if (object_) object_->pVtbl->Release(std::exchange(object_, nullptr));
    }
    // The address to receive a new reference into (the old one released first).
    T** put() {
        // The poll loop in amf_encode passes the same holder again and again; without this a
        // reference still held would be overwritten and leaked.
        reset();
        return &object_;
    }

private:
    T* object_ = nullptr;
};

// The names of one codec's properties.
struct CodecNames {
    const wchar_t* component;
    const wchar_t* target_bitrate;
    const wchar_t* peak_bitrate;
    // Read back from each finished buffer to tell key frames from others.
    const wchar_t* output_type;
};

// Every number but 1 and 2 gives the AV1 names; amf_open admits 1 to 3, so in a state that means
// 3. The tables are static, so the returned reference stays valid.
const CodecNames& names_of(std::uint32_t codec) {
    static const CodecNames h264{L"AMFVideoEncoderVCE_AVC", L"TargetBitrate", L"PeakBitrate", L"OutputDataType"};
    static const CodecNames hevc{L"AMFVideoEncoderHW_HEVC", L"HevcTargetBitrate", L"HevcPeakBitrate",
                                 L"HevcOutputDataType"};
    static const CodecNames av1{L"AMFVideoEncoderHW_AV1", L"Av1TargetBitrate", L"Av1PeakBitrate",
                                L"Av1OutputFrameType"};
    return codec == 1 ? h264 : codec == 2 ? hevc : av1;
}

AMFVariantStruct int64_value(std::int64_t value) {
    AMFVariantStruct variant{};
    variant.type = AMF_VARIANT_INT64;
    variant.int64Value = value;
    return variant;
}

AMFVariantStruct bool_value(bool value) {
    AMFVariantStruct variant{};
    variant.type = AMF_VARIANT_BOOL;
    variant.boolValue = value ? 1 : 0;
    return variant;
}

AMFVariantStruct size_value(std::uint32_t width, std::uint32_t height) {
    AMFVariantStruct variant{};
    variant.type = AMF_VARIANT_SIZE;
    // The casts keep the values, since amf_open admits at most 8192 for either side.
    variant.sizeValue = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    return variant;
}

AMFVariantStruct rate_value(std::uint32_t fps) {
    AMFVariantStruct variant{};
    variant.type = AMF_VARIANT_RATE;
    // A whole rate as a fraction: 60 frames per second is 60/1.
    variant.rateValue = {fps, 1};
    return variant;
}

struct Property {
    const wchar_t* name;
    AMFVariantStruct value;
    // When true, a refusal ends the opening; when false, the encoder opens without the setting.
    bool required;
};

// The opening's properties, in the order they are set.
int property_list(std::uint32_t codec, const AmfOpenParams& p, Property* out) {
    // AMF takes bits per second: 20000 kbps becomes 20,000,000.
    const std::int64_t bits = static_cast<std::int64_t>(p.bitrate_kbps) * 1000;
    // One picture's share of the bitrate, which keeps a single picture from growing far beyond the
    // others: 20,000,000 bits at 60 fps give 333,333. The division relies on amf_open having
    // refused a rate of 0.
    const std::int64_t vbv = bits / p.fps;
    int n = 0;
    // There is no bounds check here. The longest list, H.264, has 14 entries and the caller's
    // array has 16, so check that size when adding properties.
    const auto add = [&](const wchar_t* name, AMFVariantStruct value, bool required) {
        out[n++] = {name, value, required};
    };
    switch (codec) {
        case 1:
            // Usage goes first in each list because it resets the other parameters to its own
            // defaults; set later, it would undo what came before.
            add(L"Usage", int64_value(AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY), true);
            add(L"FrameSize", size_value(p.width, p.height), true);
            add(L"FrameRate", rate_value(p.fps), true);
            add(L"Profile", int64_value(AMF_VIDEO_ENCODER_PROFILE_HIGH), true);
            add(L"RateControlMethod", int64_value(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR), true);
            add(L"TargetBitrate", int64_value(bits), true);
            // Peak equals target, as constant bitrate wants; amf_set_bitrate moves both together.
            add(L"PeakBitrate", int64_value(bits), true);
            add(L"VBVBufferSize", int64_value(vbv), false);
            // B pictures refer to later pictures and would hold output back until those arrive.
            add(L"BPicturesPattern", int64_value(0), false);
            add(L"IDRPeriod", int64_value(kGopOfTenMinutes), false);
            add(L"LowLatencyInternal", bool_value(true), false);
            // Without filler, a picture that needs few bits stays small instead of being padded up
            // to the rate.
            add(L"FillerDataEnable", bool_value(false), false);
            add(L"QualityPreset", int64_value(AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED), false);
            // Lets QueryOutput wait up to 50 ms inside the runtime. Where it is refused, the sleep
            // in amf_encode's poll loop does the waiting.
            add(L"QueryTimeout", int64_value(50), false);
            break;
        case 2:
            add(L"HevcUsage", int64_value(AMF_VIDEO_ENCODER_HEVC_USAGE_ULTRA_LOW_LATENCY), true);
            add(L"HevcFrameSize", size_value(p.width, p.height), true);
            add(L"HevcFrameRate", rate_value(p.fps), true);
            add(L"HevcRateControlMethod", int64_value(AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CBR), true);
            add(L"HevcTargetBitrate", int64_value(bits), true);
            add(L"HevcPeakBitrate", int64_value(bits), true);
            add(L"HevcVBVBufferSize", int64_value(vbv), false);
            add(L"HevcGOPSize", int64_value(kGopOfTenMinutes), false);
            add(L"HevcGOPSPerIDR", int64_value(1), false);
            add(L"LowLatencyInternal", bool_value(true), false);
            add(L"HevcFillerDataEnable", bool_value(false), false);
            add(L"HevcQualityPreset", int64_value(AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET_SPEED), false);
            add(L"HevcQueryTimeout", int64_value(50), false);
            break;
        default:
            add(L"Av1Usage", int64_value(AMF_VIDEO_ENCODER_AV1_USAGE_ULTRA_LOW_LATENCY), true);
            add(L"Av1FrameSize", size_value(p.width, p.height), true);
            add(L"Av1FrameRate", rate_value(p.fps), true);
            add(L"Av1RateControlMethod", int64_value(AMF_VIDEO_ENCODER_AV1_RATE_CONTROL_METHOD_CBR), true);
            add(L"Av1TargetBitrate", int64_value(bits), true);
            add(L"Av1PeakBitrate", int64_value(bits), true);
            add(L"Av1VBVBufferSize", int64_value(vbv), false);
            add(L"Av1GOPSize", int64_value(kGopOfTenMinutes), false);
            add(L"Av1EncodingLatencyMode", int64_value(AMF_VIDEO_ENCODER_AV1_ENCODING_LATENCY_MODE_LOWEST_LATENCY),
                false);
            // Lets the encoder take sizes that are not multiples of its block alignment, such as a
            // height of 1080, which 16 does not divide.
            add(L"Av1AlignmentMode", int64_value(AMF_VIDEO_ENCODER_AV1_ALIGNMENT_MODE_NO_RESTRICTIONS), false);
            // The sequence header comes with the key frames, so a decoder can start at one of
            // them.
            add(L"Av1HeaderInsertionMode", int64_value(AMF_VIDEO_ENCODER_AV1_HEADER_INSERTION_MODE_KEY_FRAME_ALIGNED),
                false);
            add(L"Av1QualityPreset", int64_value(AMF_VIDEO_ENCODER_AV1_QUALITY_PRESET_SPEED), false);
            add(L"Av1QueryTimeout", int64_value(50), false);
            break;
    }
    return n;
}

bool in_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

// Releases what exists of a state, in the reverse order of its making, then the state.
struct StateRelease {
    // Also runs on a half-made state when amf_open fails: calloc left the members not yet reached
    // null, and those are skipped. The component goes before the context it was created in.
    void operator()(AmfState* state) const {
        if (state->component) {
            state->component->pVtbl->Terminate(state->component);
            state->component->pVtbl->Release(state->component);
        }
        if (state->context) {
            state->context->pVtbl->Terminate(state->context);
            state->context->pVtbl->Release(state->context);
        }
        // Comes after both Release calls, whose code is in this library.
        if (state->library) FreeLibrary(state->library);
        SecureZeroMemory(state, sizeof(*state));
        // Pairs with the calloc in amf_open.
        std::free(state);
    }
};
using StateOwner = std::unique_ptr<AmfState, StateRelease>;

}  // namespace

extern "C" {

// Each step runs only while the result is still AMF_OK, and the first failure is returned. Until
// the last line the state belongs to a local owner, so every earlier return releases what was made
// so far and leaves the caller's pointer null.
int amf_open(void* device, const AmfOpenParams* params, AmfState** out) {
    if (!device || !params || !out) return AMF_LAYER_INVALID;
    *out = nullptr;
    // Both ends of each range are allowed. Later code leans on these limits: the division by fps,
    // the signed casts of the size and the choice of codec names.
    if (!in_range(params->width, 1, 8192) || !in_range(params->height, 1, 8192) || !in_range(params->fps, 1, 240) ||
        !in_range(params->bitrate_kbps, 500, 500000) || !in_range(params->codec, 1, 3)) {
        return AMF_LAYER_INVALID;
    }
    // Zeroed memory is what lets StateRelease tell which members exist.
    StateOwner state(static_cast<AmfState*>(std::calloc(1, sizeof(AmfState))));
    if (!state) return AMF_LAYER_NO_MEMORY;
    state->codec = params->codec;

    state->library = LoadLibraryExW(L"amfrt64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!state->library) return AMF_LAYER_NOT_FOUND;
    const auto query_version = reinterpret_cast<AMFQueryVersion_Fn>(
        reinterpret_cast<void*>(GetProcAddress(state->library, "AMFQueryVersion")));
    const auto init = reinterpret_cast<AMFInit_Fn>(reinterpret_cast<void*>(GetProcAddress(state->library, "AMFInit")));
    if (!query_version || !init) return AMF_LAYER_NO_ENTRY_POINT;
    std::uint64_t version = 0;
    // A failed query counts as too old as well.
    if (query_version(&version) != AMF_OK || version < kMinimumVersion) return AMF_LAYER_TOO_OLD;

    AMF_RESULT result = init(AMF_FULL_VERSION, &state->factory);
    // A success that hands over no object is turned into a failure, here and after the later
    // creations, so that no call goes through a null pointer.
    if (result == AMF_OK && !state->factory) result = AMF_FAIL;
    if (result == AMF_OK) result = state->factory->pVtbl->CreateContext(state->factory, &state->context);
    if (result == AMF_OK && !state->context) result = AMF_FAIL;
    // The context shares the capture's device, which is what allows amf_encode to wrap its
    // textures without a copy.
    if (result == AMF_OK) result = state->context->pVtbl->InitDX11(state->context, device, AMF_DX11_1);
    if (result == AMF_OK) {
        result = state->factory->pVtbl->CreateComponent(state->factory, state->context,
                                                        names_of(params->codec).component, &state->component);
    }
    if (result == AMF_OK && !state->component) result = AMF_FAIL;

    Property properties[16];
    const int count = result == AMF_OK ? property_list(params->codec, *params, properties) : 0;
    // A refused required property ends the loop and becomes the result. A refused optional one is
    // passed over: the result stays AMF_OK and the next property is set.
    for (int i = 0; i < count && result == AMF_OK; ++i) {
        const AMF_RESULT set =
            state->component->pVtbl->SetProperty(state->component, properties[i].name, properties[i].value);
        if (properties[i].required) result = set;
    }
    // Init comes after the properties because it builds the encoder from them.
    if (result == AMF_OK) {
        result =
            state->component->pVtbl->Init(state->component, AMF_SURFACE_NV12, static_cast<std::int32_t>(params->width),
                                          static_cast<std::int32_t>(params->height));
    }
    if (result != AMF_OK) return result;
    *out = state.release();
    return 0;
}

// Wraps the texture, submits it, then polls until its output is there and copies that into the
// caller's buffer. It blocks for the whole of this, so a picture's output is normally fetched
// before the next is submitted.
int amf_encode(AmfState* state, void* texture, int keyframe, std::uint8_t* buffer, std::size_t capacity,
               std::size_t* size, int* is_keyframe) {
    if (!state || !texture || !buffer || !size || !is_keyframe) return AMF_LAYER_INVALID;
    *size = 0;
    *is_keyframe = 0;
    AMF_RESULT result = AMF_OK;
    {
        // The inner scope drops this reference right after submission; the component holds its own
        // for as long as it needs the surface.
        AmfRef<AMFSurface> surface;
        result = state->context->pVtbl->CreateSurfaceFromDX11Native(state->context, texture, surface.put(), nullptr);
        if (result == AMF_OK && !surface) result = AMF_FAIL;
        if (result != AMF_OK) return result;
        if (keyframe) {
            // Requests on the picture itself; a refusal leaves an ordinary picture.
            const auto set = [&](const wchar_t* name, AMFVariantStruct value) {
                surface->pVtbl->SetProperty(surface.get(), name, value);
            };
            switch (state->codec) {
                // The parameter sets go along with the IDR picture, so a decoder can join here
                // without earlier data.
                case 1:
                    set(L"ForcePictureType", int64_value(AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR));
                    set(L"InsertSPS", bool_value(true));
                    set(L"InsertPPS", bool_value(true));
                    break;
                case 2:
                    set(L"HevcForcePictureType", int64_value(AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_IDR));
                    set(L"HevcInsertHeader", bool_value(true));
                    break;
                default:
                    set(L"Av1ForceFrameType", int64_value(AMF_VIDEO_ENCODER_AV1_FORCE_FRAME_TYPE_KEY));
                    set(L"Av1ForceInsertSequenceHeader", bool_value(true));
                    break;
            }
        }
        // The cast is valid because AMFSurface extends AMFData: its function table begins with the
        // same entries.
        result = state->component->pVtbl->SubmitInput(state->component, reinterpret_cast<AMFData*>(surface.get()));
        if (result != AMF_OK) return result;
    }

    AmfRef<AMFData> data;
    // With the 50 ms query timeout in force, twenty polls last about one second; without it, about
    // twenty sleeps.
    for (int poll = 0; poll < 20; ++poll) {
        result = state->component->pVtbl->QueryOutput(state->component, data.put());
        if (result == AMF_OK && data) break;
        data.reset();  // a picture with an error is not kept
        // AMF_REPEAT means not ready yet, and so does AMF_OK without data; both sleep and poll
        // again. Other results end the call.
        if (result != AMF_OK && result != AMF_REPEAT) return result;
        Sleep(1);
    }
    if (!data) return AMF_LAYER_NO_OUTPUT;

    AmfRef<AMFBuffer> bitstream;
    result = data->pVtbl->QueryInterface(data.get(), &IID_AMFBuffer, reinterpret_cast<void**>(bitstream.put()));
    if (result == AMF_OK && !bitstream) result = AMF_FAIL;
    if (result != AMF_OK) return result;
    int status = 0;
    const amf_size length = bitstream->pVtbl->GetSize(bitstream.get());
    *size = length;
    // The size is already stored, so the caller learns what was needed: with a capacity of 1000
    // and 1500 bytes of output, size is 1500, the buffer is untouched and the key frame flag stays
    // 0.
    if (length > capacity) {
        status = AMF_LAYER_TOO_LARGE;
    } else {
        if (length > 0) std::memcpy(buffer, bitstream->pVtbl->GetNative(bitstream.get()), length);
        AMFVariantStruct type{};
        // Matches no picture type, so a missing or differently typed property reports an ordinary
        // picture.
        std::int64_t output_type = -1;
        if (bitstream->pVtbl->GetProperty(bitstream.get(), names_of(state->codec).output_type, &type) == AMF_OK &&
            type.type == AMF_VARIANT_INT64) {
            output_type = type.int64Value;
        }
        // IDR for H.264 and HEVC, key for AV1: all three are 0.
        static_assert(AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR == 0 && AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_IDR == 0 &&
                      AMF_VIDEO_ENCODER_AV1_OUTPUT_FRAME_TYPE_KEY == 0);
        *is_keyframe = output_type == 0;
    }
    return status;
}

// Changes the rate of the running encoder without reopening it, within the limits amf_open
// applies.
int amf_set_bitrate(AmfState* state, std::uint32_t kbps) {
    if (!state || !in_range(kbps, 500, 500000)) return AMF_LAYER_INVALID;
    const CodecNames& names = names_of(state->codec);
    const AMFVariantStruct bits = int64_value(static_cast<std::int64_t>(kbps) * 1000);
    const AMF_RESULT result = state->component->pVtbl->SetProperty(state->component, names.target_bitrate, bits);
    // The peak has not been touched yet, so a refused target leaves both at their old values.
    if (result != AMF_OK) return result;
    state->component->pVtbl->SetProperty(state->component, names.peak_bitrate, bits);
    return 0;
}

// Null is allowed: unique_ptr does not call its deleter for it. Otherwise the release happens as
// the owner goes out of scope.
void amf_close(AmfState* state) { const StateOwner owner(state); }

}  // extern "C"
