// A fake nvEncodeAPI64.dll for the tests: NVENC's two exports and the function list over the
// same declarations as the vendor layer. It checks every structure version it receives, records
// the calls and their parameters, hands back a small bitstream per picture (an IDR when one was
// forced, else a P picture), and fails at the step it is told to.
#include <windows.h>

#include <cstring>

#include "fakes/fake_nvenc_control.hpp"

using namespace veilcast::nvenc;
using veilcast::test::FakeNvencControl;
using veilcast::test::NvencStep;
using namespace veilcast::test;

namespace {

constexpr NVENCSTATUS kInvalidVersion = 15;  // NV_ENC_ERR_INVALID_VERSION
constexpr NVENCSTATUS kInvalidParam = 8;     // NV_ENC_ERR_INVALID_PARAM

// Shared with the test through fake_nvenc_control: the test writes the settings here, and the
// functions below write what they received.
FakeNvencControl control;
// Only the addresses of these matter. They are handed out as opaque handles and compared when they
// come back, so a handle of the wrong kind is refused.
int session_token, resource_token, mapped_token, bitstream_token;
// Room for a picture of the encoder's whole capacity and one byte more.
std::uint8_t picture[8 * 1024 * 1024 + 1];

// Zeroes the settings and records, then sets the two fields whose default is not zero. A step told
// to fail therefore returns kInvalidParam unless the test picks another status.
void reset() {
    std::memset(&control, 0, sizeof(control));
    control.max_version = kRequiredMaxVersion;
    control.fail_status = kInvalidParam;
}

void record(const char* name) {
    std::strncat(control.calls, name, sizeof(control.calls) - std::strlen(control.calls) - 2);
    std::strncat(control.calls, ";", sizeof(control.calls) - std::strlen(control.calls) - 1);
}

bool version_ok(const char* what, std::uint32_t got, std::uint32_t expected) {
    if (got == expected) return true;
    // The first mismatch is kept and later ones do not overwrite it. The copy stops one byte
    // short, so the zero left there by reset still ends the string.
    if (control.wrong_version[0] == 0) std::strncpy(control.wrong_version, what, sizeof(control.wrong_version) - 1);
    return false;
}

// Read afresh on each call, so a test can choose or change the failing step in the middle of a
// session.
bool fails(NvencStep step) { return control.fail_step == step; }

NVENCSTATUS WINAPI open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
    record("nvEncOpenEncodeSessionEx");
    if (!params || !encoder) return kInvalidParam;
    if (!version_ok("NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS", params->version,
                    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER)) {
        return kInvalidVersion;
    }
    // Copied before the API version and device checks, so a test can inspect the parameters of a
    // session that was refused for them.
    control.session = *params;
    if (params->apiVersion != NVENCAPI_VERSION || !params->device) return kInvalidParam;
    // On failure the caller's handle is left unwritten.
    if (fails(NvencStep::OpenSession)) return control.fail_status;
    *encoder = &session_token;
    return NV_ENC_SUCCESS;
}

// Fills the preset with recognisable values. Comparing them with control.init_config, which
// initialize records, shows which fields the caller kept and which it replaced.
NVENCSTATUS WINAPI preset_config(void* encoder, GUID codec, GUID preset, std::uint32_t tuning,
                                 NV_ENC_PRESET_CONFIG* config) {
    record("nvEncGetEncodePresetConfigEx");
    if (encoder != &session_token || !config) return kInvalidParam;
    // Both input versions must be set, as the real driver requires.
    if (!version_ok("NV_ENC_PRESET_CONFIG", config->version, NV_ENC_PRESET_CONFIG_VER) ||
        !version_ok("NV_ENC_PRESET_CONFIG.presetCfg", config->presetCfg.version, NV_ENC_CONFIG_VER)) {
        return kInvalidVersion;
    }
    // Recorded ahead of the failure check, so the request can be read even when this step is told
    // to fail.
    control.preset_codec = codec;
    control.preset_guid = preset;
    control.preset_tuning = tuning;
    if (fails(NvencStep::PresetConfig)) return control.fail_status;
    NV_ENC_CONFIG& cfg = config->presetCfg;
    cfg.gopLength = kFakePresetGop;
    cfg.frameIntervalP = 3;
    cfg.mvPrecision = kFakePresetMvPrecision;
    cfg.rcParams.version = NV_ENC_RC_PARAMS_VER;
    cfg.rcParams.rateControlMode = 0;  // constant QP
    cfg.rcParams.flags = kFakePresetRcFlags;
    cfg.rcParams.multiPass = 1;
    cfg.rcParams.lookaheadLevel = 2;
    // Only the settings of the requested codec are written; a GUID that is neither H.264 nor HEVC
    // takes the AV1 branch.
    if (std::memcmp(&codec, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0) {
        cfg.encodeCodecConfig.h264Config.idrPeriod = kFakePresetGop;
        cfg.encodeCodecConfig.h264Config.level = 51;
        cfg.encodeCodecConfig.h264Config.other1[0] = kFakePresetCodecByte;
    } else if (std::memcmp(&codec, &NV_ENC_CODEC_HEVC_GUID, sizeof(GUID)) == 0) {
        cfg.encodeCodecConfig.hevcConfig.idrPeriod = kFakePresetGop;
        // The chroma format field starts at 3, so a caller that ORs in its own value without
        // clearing the field first changes nothing: 3 | 1 is still 3.
        cfg.encodeCodecConfig.hevcConfig.flags = 1u | (3u << kHevcChromaFormatShift);
        cfg.encodeCodecConfig.hevcConfig.other2[0] = kFakePresetCodecByte;
    } else {
        cfg.encodeCodecConfig.av1Config.idrPeriod = kFakePresetGop;
        // The Annex B flag starts out set and the chroma field at 3, so a caller wanting other
        // values must clear these bits, not just add its own.
        cfg.encodeCodecConfig.av1Config.flags = kAv1OutputAnnexB | (3u << kAv1ChromaFormatShift);
        cfg.encodeCodecConfig.av1Config.colorRange = 1;
        cfg.encodeCodecConfig.av1Config.other2[0] = kFakePresetCodecByte;
    }
    return NV_ENC_SUCCESS;
}

NVENCSTATUS WINAPI initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
    record("nvEncInitializeEncoder");
    if (encoder != &session_token || !params || !params->encodeConfig) return kInvalidParam;
    // The checks run from the outer structure inwards and stop at the first mismatch, which is the
    // one named in wrong_version.
    if (!version_ok("NV_ENC_INITIALIZE_PARAMS", params->version, NV_ENC_INITIALIZE_PARAMS_VER) ||
        !version_ok("NV_ENC_CONFIG", params->encodeConfig->version, NV_ENC_CONFIG_VER) ||
        !version_ok("NV_ENC_RC_PARAMS", params->encodeConfig->rcParams.version, NV_ENC_RC_PARAMS_VER)) {
        return kInvalidVersion;
    }
    control.init = *params;
    // The copy in control.init still points at the caller's configuration, which may be gone by
    // the time a test looks, so the configuration itself is copied as well.
    control.init_config = *params->encodeConfig;
    if (fails(NvencStep::Initialize)) return control.fail_status;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS WINAPI register_resource(void* encoder, NV_ENC_REGISTER_RESOURCE* params) {
    record("nvEncRegisterResource");
    if (encoder != &session_token || !params) return kInvalidParam;
    if (!version_ok("NV_ENC_REGISTER_RESOURCE", params->version, NV_ENC_REGISTER_RESOURCE_VER)) return kInvalidVersion;
    // Taken before registeredResource is filled in, so the record shows the structure as the
    // caller sent it.
    control.registered = *params;
    if (fails(NvencStep::Register)) return control.fail_status;
    params->registeredResource = &resource_token;
    return NV_ENC_SUCCESS;
}

// Checks the two handles and keeps no state; whether registrations and releases pair up is read
// from control.calls.
NVENCSTATUS WINAPI unregister_resource(void* encoder, void* resource) {
    record("nvEncUnregisterResource");
    return encoder == &session_token && resource == &resource_token ? NV_ENC_SUCCESS : kInvalidParam;
}

NVENCSTATUS WINAPI create_bitstream(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
    record("nvEncCreateBitstreamBuffer");
    if (encoder != &session_token || !params) return kInvalidParam;
    if (!version_ok("NV_ENC_CREATE_BITSTREAM_BUFFER", params->version, NV_ENC_CREATE_BITSTREAM_BUFFER_VER)) {
        return kInvalidVersion;
    }
    if (fails(NvencStep::CreateBitstream)) return control.fail_status;
    // Every buffer gets the same handle, so two buffers cannot be told apart.
    params->bitstreamBuffer = &bitstream_token;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS WINAPI destroy_bitstream(void* encoder, void* bitstream) {
    record("nvEncDestroyBitstreamBuffer");
    return encoder == &session_token && bitstream == &bitstream_token ? NV_ENC_SUCCESS : kInvalidParam;
}

NVENCSTATUS WINAPI map_input(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) {
    // Counted instead of logged by name, as are unmap, encode, lock and unlock. The count rises
    // before the checks, so refused calls are included.
    ++control.maps;
    if (encoder != &session_token || !params || params->registeredResource != &resource_token) return kInvalidParam;
    if (!version_ok("NV_ENC_MAP_INPUT_RESOURCE", params->version, NV_ENC_MAP_INPUT_RESOURCE_VER))
        return kInvalidVersion;
    if (fails(NvencStep::Map)) return control.fail_status;
    params->mappedResource = &mapped_token;
    // The format is fixed and does not depend on the one that was registered.
    params->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS WINAPI unmap_input(void* encoder, void* mapped) {
    ++control.unmaps;
    return encoder == &session_token && mapped == &mapped_token ? NV_ENC_SUCCESS : kInvalidParam;
}

// Carries the flags of the last accepted picture from encode_picture to lock_bitstream, which
// derives the picture type from them. If a forced IDR is followed by a plain picture before any
// lock, the lock reports a P picture.
std::uint32_t last_flags;

NVENCSTATUS WINAPI encode_picture(void* encoder, NV_ENC_PIC_PARAMS* params) {
    if (encoder != &session_token || !params) return kInvalidParam;
    if (!version_ok("NV_ENC_PIC_PARAMS", params->version, NV_ENC_PIC_PARAMS_VER)) return kInvalidVersion;
    // The picture must use the handles given out by map_input and create_bitstream; passing the
    // registered resource directly is refused.
    if (params->inputBuffer != &mapped_token || params->outputBitstream != &bitstream_token) return kInvalidParam;
    control.last_picture = *params;
    // Flags and timestamps are kept for the first 16 pictures only. The 17th is still counted and
    // still lands in last_picture.
    if (control.pictures < 16) {
        control.picture_flags[control.pictures] = params->encodePicFlags;
        control.picture_timestamps[control.pictures] = params->inputTimeStamp;
    }
    ++control.pictures;
    // A picture refused here has already been counted and recorded, but it leaves last_flags
    // alone, so the next lock still describes the picture accepted before it.
    if (fails(NvencStep::Encode)) return control.fail_status;
    last_flags = params->encodePicFlags;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS WINAPI lock_bitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
    ++control.locks;
    if (encoder != &session_token || !params || params->outputBitstream != &bitstream_token) return kInvalidParam;
    if (!version_ok("NV_ENC_LOCK_BITSTREAM", params->version, NV_ENC_LOCK_BITSTREAM_VER)) return kInvalidVersion;
    if ((params->flags & kLockDoNotWait) != 0) return kInvalidParam;  // the layer always waits
    if (fails(NvencStep::Lock)) return control.fail_status;
    const bool idr = (last_flags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    // An Annex-B start code, then the picture type and its number.
    std::memset(picture, 0, 64);
    // The three zero bytes before this one complete the start code 00 00 00 01.
    picture[3] = 1;
    // These are H.264 NAL headers, with the type in the low five bits: 0x65 gives 5, an IDR slice,
    // and 0x41 gives 1, a non-IDR slice. They are written whichever codec was chosen.
    picture[4] = idr ? 0x65 : 0x41;
    // Only the low byte of the count fits, so picture 256 reads as 0.
    picture[5] = static_cast<std::uint8_t>(control.pictures);
    // The pointer leads to one static buffer that the next lock rewrites, so the caller must copy
    // the data before then.
    params->bitstreamBufferPtr = picture;
    // A test can ask for any size up to the whole buffer, 8388609 bytes. Zero or anything larger
    // falls back to 24. Bytes past the first 64 are never written and stay zero.
    params->bitstreamSizeInBytes =
        control.bitstream_size && control.bitstream_size <= sizeof(picture) ? control.bitstream_size : 24;
    params->pictureType = idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS WINAPI unlock_bitstream(void* encoder, void* bitstream) {
    ++control.unlocks;
    return encoder == &session_token && bitstream == &bitstream_token ? NV_ENC_SUCCESS : kInvalidParam;
}

NVENCSTATUS WINAPI reconfigure(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) {
    record("nvEncReconfigureEncoder");
    if (encoder != &session_token || !params || !params->reInitEncodeParams.encodeConfig) return kInvalidParam;
    if (!version_ok("NV_ENC_RECONFIGURE_PARAMS", params->version, NV_ENC_RECONFIGURE_PARAMS_VER) ||
        !version_ok("NV_ENC_RECONFIGURE_PARAMS.reInitEncodeParams", params->reInitEncodeParams.version,
                    NV_ENC_INITIALIZE_PARAMS_VER) ||
        !version_ok("NV_ENC_CONFIG", params->reInitEncodeParams.encodeConfig->version, NV_ENC_CONFIG_VER)) {
        return kInvalidVersion;
    }
    // Counts requests that passed the checks, including those then told to fail.
    ++control.reconfigures;
    control.reconfigure = *params;
    // As in initialize, the configuration is copied because the recorded structure holds only a
    // pointer to it.
    control.reconfigure_config = *params->reInitEncodeParams.encodeConfig;
    if (fails(NvencStep::Reconfigure)) return control.fail_status;
    return NV_ENC_SUCCESS;
}

// Clears nothing, so the records remain readable after the session has ended.
NVENCSTATUS WINAPI destroy_encoder(void* encoder) {
    record("nvEncDestroyEncoder");
    return encoder == &session_token ? NV_ENC_SUCCESS : kInvalidParam;
}

// The text is whatever the test placed in control. The pointer leads into control itself, so a
// reset empties the string the caller holds.
const char* WINAPI last_error(void* encoder) { return encoder == &session_token ? control.last_error : nullptr; }

}  // namespace

extern "C" {

__declspec(dllexport) NVENCSTATUS WINAPI NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
    record("NvEncodeAPIGetMaxSupportedVersion");
    if (!version) return kInvalidParam;
    *version = control.max_version;
    // This call has its own status, separate from fail_step, and the version is written even when
    // that status is an error.
    return control.max_version_status;
}

__declspec(dllexport) NVENCSTATUS WINAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    record("NvEncodeAPICreateInstance");
    if (!list) return kInvalidParam;
    if (!version_ok("NV_ENCODE_API_FUNCTION_LIST", list->version, NV_ENCODE_API_FUNCTION_LIST_VER)) {
        return kInvalidVersion;
    }
    // A refusal at this point leaves the function pointers in the list untouched.
    if (fails(NvencStep::CreateInstance)) return control.fail_status;
    list->nvEncOpenEncodeSessionEx = open_session;
    list->nvEncGetEncodePresetConfigEx = preset_config;
    list->nvEncInitializeEncoder = initialize;
    list->nvEncRegisterResource = register_resource;
    list->nvEncUnregisterResource = unregister_resource;
    list->nvEncCreateBitstreamBuffer = create_bitstream;
    list->nvEncDestroyBitstreamBuffer = destroy_bitstream;
    list->nvEncMapInputResource = map_input;
    list->nvEncUnmapInputResource = unmap_input;
    list->nvEncEncodePicture = encode_picture;
    list->nvEncLockBitstream = lock_bitstream;
    list->nvEncUnlockBitstream = unlock_bitstream;
    // With omit_reconfigure set the entry is null, like a driver that does not offer the function,
    // so the caller has to test the pointer before using it.
    list->nvEncReconfigureEncoder = control.omit_reconfigure ? nullptr : reconfigure;
    list->nvEncDestroyEncoder = destroy_encoder;
    list->nvEncGetLastErrorString = last_error;
    return NV_ENC_SUCCESS;
}

// The address lies inside this DLL, so it is valid only while the DLL stays loaded.
__declspec(dllexport) FakeNvencControl* fake_nvenc_control() { return &control; }
// Lets a test start afresh while the DLL stays loaded, since loading it again in the same process
// does not repeat the attach below.
__declspec(dllexport) void fake_nvenc_reset() { reset(); }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // Runs as the DLL is loaded, before an export can be called, so the defaults are in place even
    // if no test asks for a reset.
    if (reason == DLL_PROCESS_ATTACH) reset();
    return TRUE;
}

}  // extern "C"
