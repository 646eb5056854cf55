// The NVENC vendor layer: one synchronous session on a Direct3D 11 device, reading one
// registered BGRA texture, tuned for the lowest latency (ultra-low-latency preset tuning, CBR
// with a one-frame VBV, P pictures only, infinite GOP, key frames only on request).
#include "platform/windows/encode/nvenc_vendor.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/windows/encode/nvenc_api.hpp"
#include "platform/windows/unique_module.hpp"

using namespace veilcast::nvenc;
using veilcast::UniqueModule;

// Plain data, zeroed at its making; the library is held by the state's owner below.
struct NvencState {
    // StateRelease drops this reference last, because the pointers in functions lead into the
    // loaded library.
    HMODULE library;
    NV_ENCODE_API_FUNCTION_LIST functions;
    // Null until the session opens. StateRelease and nvenc_last_error test it before they call the
    // driver.
    void* encoder;
    // The driver's handle for the caller's texture, made once in nvenc_open and mapped anew for
    // each picture.
    void* registered;
    void* bitstream;
    NV_ENC_INITIALIZE_PARAMS init_params;
    // init_params.encodeConfig points at this field, so a state must stay at one address for its
    // whole life and must not be copied.
    NV_ENC_CONFIG config;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t fps;
    // Timestamp of the next picture, counted in pictures rather than in time units.
    std::uint64_t frame_counter;
};

namespace {

constexpr wchar_t kLibrary[] = L"nvEncodeAPI64.dll";

UniqueModule load_library() { return veilcast::load_system_library(kLibrary); }

// Looks up an export and casts it to F, passing through void* because the types are unrelated. The
// result is null when the export is missing, so callers test it before calling.
template <class F>
F entry(HMODULE library, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Both ends are included.
bool in_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

const GUID& preset_guid(std::uint32_t preset) {
    switch (preset) {
        case 2: return NV_ENC_PRESET_P2_GUID;
        case 3: return NV_ENC_PRESET_P3_GUID;
        case 4: return NV_ENC_PRESET_P4_GUID;
        case 5: return NV_ENC_PRESET_P5_GUID;
        case 6: return NV_ENC_PRESET_P6_GUID;
        case 7: return NV_ENC_PRESET_P7_GUID;
        default: return NV_ENC_PRESET_P1_GUID;
    }
}

// CBR at `kbps` with a VBV of one frame's worth of bits, no look-ahead, no reordering.
void set_rate_control(NV_ENC_RC_PARAMS& rc, std::uint32_t kbps, std::uint32_t fps) {
    // With kbps capped at 500000 by the callers, the product is at most 500,000,000 and fits in 32
    // bits.
    const std::uint32_t bits = kbps * 1000;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    rc.averageBitRate = bits;
    rc.maxBitRate = bits;
    // At 20000 kbps and 60 fps this is 20,000,000 / 60 = 333,333 bits, about 41 KB for a picture.
    // The division relies on fps being at least 1, which nvenc_open checks.
    rc.vbvBufferSize = bits / fps;
    rc.vbvInitialDelay = bits / fps;
    // Only these two bits change; the other flags that came with the preset stay.
    rc.flags = (rc.flags & ~kRcEnableLookahead) | kRcZeroReorderDelay;
    rc.multiPass = NV_ENC_MULTI_PASS_DISABLED;
}

// BT.709 colour, studio range, the format unspecified.
void set_vui(NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui) {
    vui.videoSignalTypePresentFlag = 1;
    vui.videoFormat = NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED;
    vui.videoFullRangeFlag = 0;
    vui.colourDescriptionPresentFlag = 1;
    vui.colourPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_BT709;
    vui.transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT709;
    vui.colourMatrix = NV_ENC_VUI_MATRIX_COEFFS_BT709;
}

// The codec settings share storage in a union, so only the member that belongs to the chosen codec
// may be written. nvenc_open lets through 1 to 3 only, which makes the default case AV1.
void set_codec_config(NV_ENC_CODEC_CONFIG& codec_config, std::uint32_t codec) {
    switch (codec) {
        case 1: {
            NV_ENC_CONFIG_H264& h264 = codec_config.h264Config;
            // Parameter sets go out again with each key frame, so a decoder can start at one
            // without having seen the beginning of the stream.
            h264.flags |= kH264RepeatSpsPps;
            h264.level = NV_ENC_LEVEL_AUTOSELECT;
            h264.idrPeriod = NVENC_INFINITE_GOPLENGTH;
            // 1 stands for 4:2:0 chroma.
            h264.chromaFormatIDC = 1;
            set_vui(h264.h264VUIParameters);
            break;
        }
        case 2: {
            NV_ENC_CONFIG_HEVC& hevc = codec_config.hevcConfig;
            hevc.level = NV_ENC_LEVEL_AUTOSELECT;
            // The chroma format is a field of several bits, so its old value is cleared before 1
            // (4:2:0) is shifted in. Or-ing alone could mix the preset's value with the new one.
            hevc.flags = (hevc.flags & ~kHevcChromaFormatMask) | kHevcRepeatSpsPps | (1u << kHevcChromaFormatShift);
            hevc.idrPeriod = NVENC_INFINITE_GOPLENGTH;
            set_vui(hevc.hevcVUIParameters);
            break;
        }
        default: {
            NV_ENC_CONFIG_AV1& av1 = codec_config.av1Config;
            av1.level = NV_ENC_LEVEL_AV1_AUTOSELECT;
            // Clearing the Annex B bit selects the plain OBU stream. The chroma field is cleared
            // and set as for HEVC, and the sequence header is repeated as the parameter sets are
            // there.
            av1.flags = (av1.flags & ~(kAv1OutputAnnexB | kAv1ChromaFormatMask)) | kAv1RepeatSeqHdr |
                        (1u << kAv1ChromaFormatShift);
            av1.idrPeriod = NVENC_INFINITE_GOPLENGTH;
            // AV1 has no VUI block, so the same colour description as in set_vui is written
            // straight into its configuration.
            av1.colorPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_BT709;
            av1.transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT709;
            av1.matrixCoefficients = NV_ENC_VUI_MATRIX_COEFFS_BT709;
            // 0 is studio range, matching videoFullRangeFlag in set_vui.
            av1.colorRange = 0;
            break;
        }
    }
}

// Releases what exists of a state, in the reverse order of its making, then the state.
struct StateRelease {
    // Also runs on half-built states when nvenc_open returns early: fields not reached yet are
    // still null and are skipped. The buffer and the registration belong to the session, so they
    // go before it, and the library goes after the last driver call.
    void operator()(NvencState* state) const {
        NV_ENCODE_API_FUNCTION_LIST& f = state->functions;
        if (state->encoder) {
            if (state->bitstream) f.nvEncDestroyBitstreamBuffer(state->encoder, state->bitstream);
            if (state->registered) f.nvEncUnregisterResource(state->encoder, state->registered);
            f.nvEncDestroyEncoder(state->encoder);
        }
        if (state->library) FreeLibrary(state->library);
        // Unlike a memset just before free, this wipe cannot be optimised away.
        SecureZeroMemory(state, sizeof(*state));
        std::free(state);
    }
};
using StateOwner = std::unique_ptr<NvencState, StateRelease>;

// For blocks from calloc, which must go back through free and not delete.
struct FreeRelease {
    void operator()(void* block) const { std::free(block); }
};

// Every entry of the list the layer calls; a driver that leaves one empty lacks it.
bool has_entry_points(const NV_ENCODE_API_FUNCTION_LIST& f) {
    // This one check is what lets the other functions call through the list without testing each
    // pointer.
    return f.nvEncOpenEncodeSessionEx && f.nvEncGetEncodePresetConfigEx && f.nvEncInitializeEncoder &&
           f.nvEncRegisterResource && f.nvEncUnregisterResource && f.nvEncCreateBitstreamBuffer &&
           f.nvEncDestroyBitstreamBuffer && f.nvEncMapInputResource && f.nvEncUnmapInputResource &&
           f.nvEncEncodePicture && f.nvEncLockBitstream && f.nvEncUnlockBitstream && f.nvEncDestroyEncoder &&
           f.nvEncReconfigureEncoder && f.nvEncGetLastErrorString;
}

}  // namespace

extern "C" {

int nvenc_max_version(std::uint32_t* version) {
    if (!version) return NVENC_LAYER_INVALID;
    *version = 0;
    // The library stays loaded until this function returns, which covers the call through get_max.
    const UniqueModule library = load_library();
    if (!library) return NVENC_LAYER_NOT_FOUND;
    const auto get_max = entry<PNVENCODEAPIGETMAXSUPPORTEDVERSION>(library.get(), "NvEncodeAPIGetMaxSupportedVersion");
    // A query that fails gives the same result as a missing export.
    return get_max && get_max(version) == NV_ENC_SUCCESS ? 0 : NVENC_LAYER_NO_ENTRY_POINT;
}

int nvenc_open(void* device, void* texture, const NvencOpenParams* params, NvencState** out) {
    // On this return *out is left as it was; on later failures it is null.
    if (!device || !texture || !params || !out) return NVENC_LAYER_INVALID;
    *out = nullptr;
    // These limits carry later arithmetic: fps of at least 1 avoids a division by zero in
    // set_rate_control, and the bitrate cap avoids an overflow there. The preset is not checked,
    // since preset_guid maps unknown values to P1.
    if (!in_range(params->width, 1, 8192) || !in_range(params->height, 1, 8192) || !in_range(params->fps, 1, 240) ||
        !in_range(params->bitrate_kbps, 500, 500000) || !in_range(params->codec, 1, 3)) {
        return NVENC_LAYER_INVALID;
    }
    const GUID& codec_guid = params->codec == 1   ? NV_ENC_CODEC_H264_GUID
                             : params->codec == 2 ? NV_ENC_CODEC_HEVC_GUID
                                                  : NV_ENC_CODEC_AV1_GUID;
    const GUID& profile_guid = params->codec == 1   ? NV_ENC_H264_PROFILE_HIGH_GUID
                               : params->codec == 2 ? NV_ENC_HEVC_PROFILE_MAIN_GUID
                                                    : NV_ENC_AV1_PROFILE_MAIN_GUID;

    // Zeroed memory is what StateRelease relies on to tell made parts from unmade ones. From here
    // on, an early return cleans up through this owner.
    StateOwner state(static_cast<NvencState*>(std::calloc(1, sizeof(NvencState))));
    if (!state) return NVENC_LAYER_NO_MEMORY;
    state->width = params->width;
    state->height = params->height;
    state->fps = params->fps;

    // release() hands the module to the state, so that StateRelease alone frees it.
    state->library = load_library().release();
    if (!state->library) return NVENC_LAYER_NOT_FOUND;
    const auto get_max = entry<PNVENCODEAPIGETMAXSUPPORTEDVERSION>(state->library, "NvEncodeAPIGetMaxSupportedVersion");
    const auto create_instance = entry<PNVENCODEAPICREATEINSTANCE>(state->library, "NvEncodeAPICreateInstance");
    if (!get_max || !create_instance) return NVENC_LAYER_NO_ENTRY_POINT;
    std::uint32_t max_version = 0;
    // In the packing major * 16 + minor, 12.2 is 12 * 16 + 2 = 194 and 12.1 is 193. A failed query
    // is also reported as too old.
    if (get_max(&max_version) != NV_ENC_SUCCESS || max_version < kRequiredMaxVersion) return NVENC_LAYER_TOO_OLD;

    NV_ENCODE_API_FUNCTION_LIST& f = state->functions;
    // The driver checks the version of each structure it is given, so it is set before the call.
    f.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if (const NVENCSTATUS status = create_instance(&f); status != NV_ENC_SUCCESS) return status;
    if (!has_entry_points(f)) return NVENC_LAYER_NO_ENTRY_POINT;

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS session{};
    session.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    session.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    session.device = device;
    session.apiVersion = NVENCAPI_VERSION;
    void* encoder = nullptr;
    if (const NVENCSTATUS status = f.nvEncOpenEncodeSessionEx(&session, &encoder); status != NV_ENC_SUCCESS) {
        return status;  // no session: only the library is unloaded
    }
    state->encoder = encoder;

    const GUID& preset = preset_guid(params->preset);
    // The driver refuses the call unless both input versions are set, the outer one and
    // presetCfg's.
    const std::unique_ptr<NV_ENC_PRESET_CONFIG, FreeRelease> preset_config(
        static_cast<NV_ENC_PRESET_CONFIG*>(std::calloc(1, sizeof(NV_ENC_PRESET_CONFIG))));
    if (!preset_config) return NVENC_LAYER_NO_MEMORY;
    preset_config->version = NV_ENC_PRESET_CONFIG_VER;
    preset_config->presetCfg.version = NV_ENC_CONFIG_VER;
    // Codec, preset and tuning must be the same here as in init below, so that the configuration
    // fits the session.
    if (const NVENCSTATUS status = f.nvEncGetEncodePresetConfigEx(
            state->encoder, codec_guid, preset, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, preset_config.get());
        status != NV_ENC_SUCCESS) {
        return status;
    }
    // The preset's values are the base and the lines below override some of them, so the copy has
    // to come first.
    state->config = preset_config->presetCfg;

    NV_ENC_CONFIG& config = state->config;
    config.version = NV_ENC_CONFIG_VER;
    config.profileGUID = profile_guid;
    config.gopLength = NVENC_INFINITE_GOPLENGTH;
    // An interval of 1 leaves no B pictures, so no picture has to wait for a later one.
    config.frameIntervalP = 1;
    set_rate_control(config.rcParams, params->bitrate_kbps, params->fps);
    set_codec_config(config.encodeCodecConfig, params->codec);

    NV_ENC_INITIALIZE_PARAMS& init = state->init_params;
    std::memset(&init, 0, sizeof(init));
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = codec_guid;
    init.presetGUID = preset;
    // Equal display and coded sizes mean square pixels. With the maximum equal to the current
    // size, the session cannot be reconfigured to a larger picture.
    init.encodeWidth = init.darWidth = init.maxEncodeWidth = params->width;
    init.encodeHeight = init.darHeight = init.maxEncodeHeight = params->height;
    init.frameRateNum = params->fps;
    init.frameRateDen = 1;
    // Synchronous mode: nvenc_encode passes no completion event and waits in nvEncLockBitstream
    // instead.
    init.enableEncodeAsync = 0;
    // The driver picks the picture types, so nvenc_encode sets none and only asks for a key frame
    // through flags.
    init.enablePTD = 1;
    init.encodeConfig = &state->config;
    init.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    // The encoder must be initialised before a resource is registered or an output buffer is
    // created.
    if (const NVENCSTATUS status = f.nvEncInitializeEncoder(state->encoder, &init); status != NV_ENC_SUCCESS)
        return status;

    NV_ENC_REGISTER_RESOURCE resource{};
    resource.version = NV_ENC_REGISTER_RESOURCE_VER;
    resource.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    resource.width = params->width;
    resource.height = params->height;
    resource.pitch = 0;
    resource.subResourceIndex = 0;
    resource.resourceToRegister = texture;
    // NVENC names the format by the 32-bit word, alpha highest; in little-endian memory that is
    // the byte order B, G, R, A.
    resource.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
    resource.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (const NVENCSTATUS status = f.nvEncRegisterResource(state->encoder, &resource); status != NV_ENC_SUCCESS)
        return status;
    state->registered = resource.registeredResource;

    NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
    bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (const NVENCSTATUS status = f.nvEncCreateBitstreamBuffer(state->encoder, &bitstream); status != NV_ENC_SUCCESS) {
        return status;
    }
    state->bitstream = bitstream.bitstreamBuffer;

    *out = state.release();
    // The caller now owns the state and gives it back through nvenc_close.
    return 0;
}

// Encodes the texture's current content and returns once the coded picture is copied out. Nothing
// here locks, so the caller must keep calls on one state from overlapping.
int nvenc_encode(NvencState* state, int keyframe, std::uint8_t* buffer, std::size_t capacity, std::size_t* size,
                 int* is_keyframe) {
    if (!state || !buffer || !size || !is_keyframe) return NVENC_LAYER_INVALID;
    *size = 0;
    *is_keyframe = 0;
    NV_ENCODE_API_FUNCTION_LIST& f = state->functions;

    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = state->registered;
    // From here to the unmap the texture is in the encoder's hands and must not be drawn to. Each
    // later return has to unmap it first.
    if (const NVENCSTATUS status = f.nvEncMapInputResource(state->encoder, &map); status != NV_ENC_SUCCESS) {
        return status;
    }

    NV_ENC_PIC_PARAMS picture{};
    picture.version = NV_ENC_PIC_PARAMS_VER;
    picture.inputWidth = state->width;
    picture.inputHeight = state->height;
    picture.inputPitch = 0;
    // The parameter sets are requested along with the IDR picture, so the two arrive together.
    picture.encodePicFlags = keyframe ? NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS : 0;
    picture.frameIdx = 0;
    // Gives 0, 1, 2 and so on. The count also advances when the encode call below fails, so a
    // timestamp is not used twice.
    picture.inputTimeStamp = state->frame_counter++;
    picture.inputDuration = 0;
    picture.inputBuffer = map.mappedResource;
    picture.outputBitstream = state->bitstream;
    picture.completionEvent = nullptr;
    picture.bufferFmt = map.mappedBufferFmt;
    picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    if (const NVENCSTATUS status = f.nvEncEncodePicture(state->encoder, &picture); status != NV_ENC_SUCCESS) {
        f.nvEncUnmapInputResource(state->encoder, map.mappedResource);
        return status;
    }

    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.flags = 0;  // doNotWait 0: wait for the picture
    lock.outputBitstream = state->bitstream;
    if (const NVENCSTATUS status = f.nvEncLockBitstream(state->encoder, &lock); status != NV_ENC_SUCCESS) {
        // The lock was not obtained, so only the mapping is undone.
        f.nvEncUnmapInputResource(state->encoder, map.mappedResource);
        return status;
    }

    int status = 0;
    *size = lock.bitstreamSizeInBytes;
    // For a 70,000-byte picture and a capacity of 65,536, the result is NVENC_LAYER_TOO_LARGE with
    // *size at 70,000, *is_keyframe at 0 and the buffer untouched. The picture is not kept for a
    // retry: the next call encodes a new one.
    if (lock.bitstreamSizeInBytes > capacity) {
        status = NVENC_LAYER_TOO_LARGE;
    } else {
        if (lock.bitstreamSizeInBytes > 0) std::memcpy(buffer, lock.bitstreamBufferPtr, lock.bitstreamSizeInBytes);
        *is_keyframe = lock.pictureType == NV_ENC_PIC_TYPE_I || lock.pictureType == NV_ENC_PIC_TYPE_IDR;
    }
    // The bitstream pointer is valid only while locked, so the unlock follows the copy. The
    // too-large case passes here as well.
    f.nvEncUnlockBitstream(state->encoder, state->bitstream);
    f.nvEncUnmapInputResource(state->encoder, map.mappedResource);
    return status;
}

// Changes the rate of a running session. The range is the one nvenc_open uses and again keeps
// set_rate_control from overflowing.
int nvenc_set_bitrate(NvencState* state, std::uint32_t kbps) {
    if (!state || !in_range(kbps, 500, 500000)) return NVENC_LAYER_INVALID;
    // The VBV is resized with the rate, so it stays at one frame's worth for the frame rate given
    // at opening.
    set_rate_control(state->config.rcParams, kbps, state->fps);
    NV_ENC_RECONFIGURE_PARAMS reconfigure{};
    reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    // Size, frame rate, codec and preset are repeated from the opening, so only the rate control
    // differs.
    reconfigure.reInitEncodeParams = state->init_params;
    reconfigure.reInitEncodeParams.encodeConfig = &state->config;
    reconfigure.flags = 0;  // no reset, no forced IDR: the stream goes on
    return state->functions.nvEncReconfigureEncoder(state->encoder, &reconfigure);
}

// The text is not the caller's to free. Copy it before nvenc_close, which ends the session and
// releases the library. A failed nvenc_open leaves no state, so its error text cannot be read
// here.
const char* nvenc_last_error(NvencState* state) {
    if (!state || !state->encoder) return "";
    const char* text = state->functions.nvEncGetLastErrorString(state->encoder);
    return text ? text : "";
}

// The temporary owner runs StateRelease as it goes out of scope. Null is accepted, because
// unique_ptr does not call its deleter for it; any other pointer is dead afterwards.
void nvenc_close(NvencState* state) { const StateOwner owner(state); }

}  // extern "C"
