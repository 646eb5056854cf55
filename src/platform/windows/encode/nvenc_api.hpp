// The part of the NVENC API (version 12.2, x86_64 Windows) that the vendor layer calls, declared
// here with the SDK's names: the entry points, the function list, the structures and the
// constants. Only the fields we set or read are named; the rest is reserved space of the measured
// size. Flag words are plain 32-bit values with their bit positions as constants (no bit-fields,
// whose layout is the compiler's). The fake driver of the tests uses the same declarations.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace veilcast::nvenc {

using NVENCSTATUS = std::int32_t;  // a C enum: 4 bytes
// Describes the binary interface of the NVENC driver, so that it can be called without the SDK
// header. The driver's create-instance export fills a table of function pointers, and those
// functions take the structures declared here, each stamped with a version word. A session is
// opened, configured from a preset and initialized; then a texture is registered and an output
// buffer created. Each frame maps the texture, encodes it, locks the output to read it, then
// unlocks and unmaps. The assertions at the end pin sizes and offsets, since the driver reads
// these structures by position alone.
constexpr NVENCSTATUS NV_ENC_SUCCESS = 0;

// Major and minor feed each version word below, so changing either one also changes what the
// driver is told about the structure layouts.
constexpr std::uint32_t NVENCAPI_MAJOR_VERSION = 12;
constexpr std::uint32_t NVENCAPI_MINOR_VERSION = 2;
// The minor number sits in the top byte, giving 0x0200000C. The driver's maximum version is packed
// differently: the same 12.2 is 0xC2, or 194, there, so the two forms cannot be compared with each
// other.
constexpr std::uint32_t NVENCAPI_VERSION = NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24);
// NvEncodeAPIGetMaxSupportedVersion reports major * 16 + minor.
constexpr std::uint32_t kRequiredMaxVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

// Packs the API version, the structure's revision from bit 16, a fixed 7 from bit 28 and an
// optional bit 31. Revision 5 with the high bit gives 0xF205000C; without it, 0x7205000C. A
// revision must stay below 256 and the minor version below 16, or they run into the neighbouring
// field.
constexpr std::uint32_t struct_version(std::uint32_t revision, bool high_bit = false) {
    return NVENCAPI_VERSION | (revision << 16) | (7u << 28) | (high_bit ? 1u << 31 : 0u);
}
// The driver checks the version word at the start of a structure and rejects a call whose word it
// does not expect. Revision and high bit belong to the structure's layout, so they change together
// with it.
constexpr std::uint32_t NV_ENCODE_API_FUNCTION_LIST_VER = struct_version(2);
constexpr std::uint32_t NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER = struct_version(1);
// NV_ENC_PRESET_CONFIG and the NV_ENC_CONFIG inside it carry different words, revision 5 and
// revision 9, and each has its own version field to fill.
constexpr std::uint32_t NV_ENC_PRESET_CONFIG_VER = struct_version(5, true);
constexpr std::uint32_t NV_ENC_CONFIG_VER = struct_version(9, true);
constexpr std::uint32_t NV_ENC_RC_PARAMS_VER = struct_version(1);
constexpr std::uint32_t NV_ENC_INITIALIZE_PARAMS_VER = struct_version(7, true);
constexpr std::uint32_t NV_ENC_REGISTER_RESOURCE_VER = struct_version(5);
constexpr std::uint32_t NV_ENC_MAP_INPUT_RESOURCE_VER = struct_version(4);
constexpr std::uint32_t NV_ENC_CREATE_BITSTREAM_BUFFER_VER = struct_version(1);
constexpr std::uint32_t NV_ENC_PIC_PARAMS_VER = struct_version(7, true);
constexpr std::uint32_t NV_ENC_LOCK_BITSTREAM_VER = struct_version(2, true);
constexpr std::uint32_t NV_ENC_RECONFIGURE_PARAMS_VER = struct_version(2, true);
// The expected words are written out as literals, so a slip in the packing or in a revision stops
// the build instead of surfacing as a refused call at run time.
static_assert(NVENCAPI_VERSION == 0x0200000C);
static_assert(NV_ENCODE_API_FUNCTION_LIST_VER == 0x7202000C);
static_assert(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER == 0x7201000C);
static_assert(NV_ENC_PRESET_CONFIG_VER == 0xF205000C);
static_assert(NV_ENC_CONFIG_VER == 0xF209000C);
static_assert(NV_ENC_RC_PARAMS_VER == 0x7201000C);
static_assert(NV_ENC_INITIALIZE_PARAMS_VER == 0xF207000C);
static_assert(NV_ENC_REGISTER_RESOURCE_VER == 0x7205000C);
static_assert(NV_ENC_MAP_INPUT_RESOURCE_VER == 0x7204000C);
static_assert(NV_ENC_CREATE_BITSTREAM_BUFFER_VER == 0x7201000C);
static_assert(NV_ENC_PIC_PARAMS_VER == 0xF207000C);
static_assert(NV_ENC_LOCK_BITSTREAM_VER == 0xF202000C);
static_assert(NV_ENC_RECONFIGURE_PARAMS_VER == 0xF202000C);

// With this group length the encoder places no periodic keyframes; after the first picture, they
// come on request.
constexpr std::uint32_t NVENC_INFINITE_GOPLENGTH = 0xFFFFFFFF;

// Enumerators (each C enum is 4 bytes).
constexpr std::uint32_t NV_ENC_DEVICE_TYPE_DIRECTX = 0;
// Goes both into the preset query and into the initialization, so that the preset's values suit
// the tuning the session runs with.
constexpr std::uint32_t NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3;
// Constant bit rate: the encoder aims at averageBitRate throughout.
constexpr std::uint32_t NV_ENC_PARAMS_RC_CBR = 2;
constexpr std::uint32_t NV_ENC_MULTI_PASS_DISABLED = 0;
constexpr std::uint32_t NV_ENC_LEVEL_AUTOSELECT = 0;
// AV1 needs its own automatic value because 0 is a real level there, whereas for H.264 and HEVC 0
// means automatic.
constexpr std::uint32_t NV_ENC_LEVEL_AV1_AUTOSELECT = 24;
constexpr std::uint32_t NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0;
// The name gives the order within a 32-bit word, alpha in the highest byte. In little-endian
// memory the bytes are B, G, R, A, which is the layout of a DXGI BGRA texture.
constexpr std::uint32_t NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000;
constexpr std::uint32_t NV_ENC_INPUT_IMAGE = 0;
// Picture flags combine by OR: 0x2 | 0x4 = 0x6 asks for an IDR picture with its parameter sets
// written in front, so a decoder can start at it.
constexpr std::uint32_t NV_ENC_PIC_FLAG_FORCEIDR = 0x2;
constexpr std::uint32_t NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4;
constexpr std::uint32_t NV_ENC_PIC_STRUCT_FRAME = 1;
constexpr std::uint32_t NV_ENC_PIC_TYPE_P = 0;
constexpr std::uint32_t NV_ENC_PIC_TYPE_I = 2;
constexpr std::uint32_t NV_ENC_PIC_TYPE_IDR = 3;
// These are the code numbers written into the stream's colour description; 5 says that the
// source's video format is unspecified.
constexpr std::uint32_t NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED = 5;
// BT.709 has the code 1 in all three tables, primaries, transfer and matrix, but they are separate
// fields and each must be set.
constexpr std::uint32_t NV_ENC_VUI_COLOR_PRIMARIES_BT709 = 1;
constexpr std::uint32_t NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT709 = 1;
constexpr std::uint32_t NV_ENC_VUI_MATRIX_COEFFS_BT709 = 1;

// GUIDs of the codecs, profiles and presets.
constexpr GUID NV_ENC_CODEC_H264_GUID = {0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
constexpr GUID NV_ENC_CODEC_HEVC_GUID = {0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};
constexpr GUID NV_ENC_CODEC_AV1_GUID = {0x0A352289, 0x0AA7, 0x4759, {0x86, 0x2D, 0x5D, 0x15, 0xCD, 0x16, 0xD2, 0x54}};
// A profile GUID is valid only with its own codec: High with H.264, and the two Main profiles with
// HEVC and AV1 respectively.
constexpr GUID NV_ENC_H264_PROFILE_HIGH_GUID = {
    0xE7CBC309, 0x4F7A, 0x4B89, {0xAF, 0x2A, 0xD5, 0x37, 0xC9, 0x2B, 0xE3, 0x10}};
constexpr GUID NV_ENC_HEVC_PROFILE_MAIN_GUID = {
    0xB514C39A, 0xB55B, 0x40FA, {0x87, 0x8F, 0xF1, 0x25, 0x3B, 0x4D, 0xFD, 0xEC}};
constexpr GUID NV_ENC_AV1_PROFILE_MAIN_GUID = {
    0x5F2A39F5, 0xF14E, 0x4F95, {0x9A, 0x9E, 0xB7, 0x6D, 0x56, 0x8F, 0xCF, 0x97}};
// The presets run from P1, the fastest, to P7, the slowest with the best quality.
constexpr GUID NV_ENC_PRESET_P1_GUID = {0xFC0A8D3E, 0x45F8, 0x4CF8, {0x80, 0xC7, 0x29, 0x88, 0x71, 0x59, 0x0E, 0xBF}};
constexpr GUID NV_ENC_PRESET_P2_GUID = {0xF581CFB8, 0x88D6, 0x4381, {0x93, 0xF0, 0xDF, 0x13, 0xF9, 0xC2, 0x7D, 0xAB}};
constexpr GUID NV_ENC_PRESET_P3_GUID = {0x36850110, 0x3A07, 0x441F, {0x94, 0xD5, 0x36, 0x70, 0x63, 0x1F, 0x91, 0xF6}};
constexpr GUID NV_ENC_PRESET_P4_GUID = {0x90A7B826, 0xDF06, 0x4862, {0xB9, 0xD2, 0xCD, 0x6D, 0x73, 0xA0, 0x86, 0x81}};
constexpr GUID NV_ENC_PRESET_P5_GUID = {0x21C6E6B4, 0x297A, 0x4CBA, {0x99, 0x8F, 0xB6, 0xCB, 0xDE, 0x72, 0xAD, 0xE3}};
constexpr GUID NV_ENC_PRESET_P6_GUID = {0x8E75C279, 0x6299, 0x4AB6, {0x83, 0x02, 0x0B, 0x21, 0x5A, 0x33, 0x5C, 0xF5}};
constexpr GUID NV_ENC_PRESET_P7_GUID = {0x84848C12, 0x6F71, 0x4C13, {0x93, 0x1B, 0x53, 0xE2, 0x83, 0xF5, 0x79, 0x74}};

// Three 32-bit values without padding, 12 bytes, embedded twice in NV_ENC_RC_PARAMS.
struct NV_ENC_QP {
    std::uint32_t qpInterP;
    std::uint32_t qpInterB;
    std::uint32_t qpIntra;
};

// Bits of NV_ENC_RC_PARAMS::flags.
constexpr std::uint32_t kRcEnableLookahead = 1u << 5;
// Bit 9 is 0x200. It suits streams without B-frames, where output order equals input order;
// lookahead, bit 5 or 0x20, instead makes the encoder hold frames back and so adds delay.
constexpr std::uint32_t kRcZeroReorderDelay = 1u << 9;

// The byte arrays stand in for fields that are not named, and their lengths keep the named ones in
// place: minQP ends at 40 + 12 = 52, and 44 more bytes put qpMapMode at 96.
struct NV_ENC_RC_PARAMS {
    std::uint32_t version;
    std::uint32_t rateControlMode;
    NV_ENC_QP constQP;
    // Bit rates are in bits per second: 20,000 kbps is 20,000,000 here. The 32-bit field holds up
    // to about 4.29 Gbit/s, so a conversion from kbps can overflow above that.
    std::uint32_t averageBitRate;
    std::uint32_t maxBitRate;
    // Counted in bits, and 0 leaves the size to the driver. One frame's share of 20,000,000 bit/s
    // at 60 fps is 333,333 bits; a smaller buffer evens out frame sizes at the cost of quality.
    std::uint32_t vbvBufferSize;
    std::uint32_t vbvInitialDelay;
    std::uint32_t flags;  // enableMinQP (bit 0) ... enableLookahead (5), zeroReorderDelay (9)
    NV_ENC_QP minQP;
    std::uint8_t other1[44];  // maxQP, initial QPs, quality targets
    std::uint32_t qpMapMode;
    // A second pass improves how bits are spread but costs encoding time;
    // NV_ENC_MULTI_PASS_DISABLED is 0.
    std::uint32_t multiPass;
    std::uint32_t alphaLayerBitrateRatio;
    std::uint8_t other2[4];
    std::uint32_t lookaheadLevel;
    std::uint32_t reserved[3];
};

// The present flags gate the fields after them: format and range reach the stream only with
// videoSignalTypePresentFlag, and the three colour codes need colourDescriptionPresentFlag as
// well. HEVC uses the same layout through the alias below.
struct NV_ENC_CONFIG_H264_VUI_PARAMETERS {
    std::uint32_t overscanInfoPresentFlag;
    std::uint32_t overscanInfo;
    std::uint32_t videoSignalTypePresentFlag;
    std::uint32_t videoFormat;
    // 0 declares studio range, luma 16 to 235; 1 declares full range. It only labels the stream,
    // so it must match how the picture was really converted.
    std::uint32_t videoFullRangeFlag;
    std::uint32_t colourDescriptionPresentFlag;
    std::uint32_t colourPrimaries;
    std::uint32_t transferCharacteristics;
    std::uint32_t colourMatrix;
    std::uint8_t other[28];  // chroma sample location, bitstream restriction
    std::uint32_t reserved[12];
};
using NV_ENC_CONFIG_HEVC_VUI_PARAMETERS = NV_ENC_CONFIG_H264_VUI_PARAMETERS;

// Bits of NV_ENC_CONFIG_H264::flags.
constexpr std::uint32_t kH264RepeatSpsPps = 1u << 12;

// The 32-bit fields and byte arrays alone would align to 4, so alignas restores the 8 that the
// driver's layout has. The sizes add up to 12 + 60 + 112 + 8 + 4 + 1596 = 1792 bytes.
struct alignas(8) NV_ENC_CONFIG_H264 {
    std::uint32_t flags;  // enableTemporalSVC (bit 0) ... repeatSPSPPS (12)
    std::uint32_t level;
    // Separate from gopLength in NV_ENC_CONFIG: the two should agree, or IDR pictures follow a
    // different interval from the group length.
    std::uint32_t idrPeriod;
    std::uint8_t other1[60];
    NV_ENC_CONFIG_H264_VUI_PARAMETERS h264VUIParameters;
    std::uint8_t other2[8];
    // 1 stands for 4:2:0 and 3 for 4:4:4. HEVC and AV1 hold the same number in two bits of their
    // flag words.
    std::uint32_t chromaFormatIDC;  // a whole field in H.264
    std::uint8_t other3[1596];
};

// Bits of NV_ENC_CONFIG_HEVC::flags.
constexpr std::uint32_t kHevcRepeatSpsPps = 1u << 7;
// The field must be cleared with the mask before a value is put in. For 4:2:0, flags & ~0x600 | (1
// << 9) sets 0x200; a plain OR over an older 3 would leave 3.
constexpr unsigned kHevcChromaFormatShift = 9;  // two bits
constexpr std::uint32_t kHevcChromaFormatMask = 3u << kHevcChromaFormatShift;

// Here level and tier come first and flags sit at 16, while the H.264 structure starts with its
// flags. The VUI block begins at 24 + 40 = 64.
struct alignas(8) NV_ENC_CONFIG_HEVC {
    std::uint32_t level;
    std::uint32_t tier;
    std::uint8_t other1[8];  // minCUSize, maxCUSize
    std::uint32_t flags;     // ... repeatSPSPPS (bit 7), chromaFormatIDC (bits 9-10)
    std::uint32_t idrPeriod;
    std::uint8_t other2[40];
    NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
    std::uint8_t other3[1384];
};

// Bits of NV_ENC_CONFIG_AV1::flags.
constexpr std::uint32_t kAv1OutputAnnexB = 1u << 0;
// Repeats the sequence header at keyframes, AV1's counterpart of repeating SPS and PPS, so that a
// decoder can join there.
constexpr std::uint32_t kAv1RepeatSeqHdr = 1u << 5;
// Two bits from bit 7, mask 0x180; 4:2:0 is 1 << 7 = 0x80. The shift differs from HEVC's, so the
// constants are not interchangeable.
constexpr unsigned kAv1ChromaFormatShift = 7;  // two bits
constexpr std::uint32_t kAv1ChromaFormatMask = 3u << kAv1ChromaFormatShift;

// The beginning matches the HEVC structure up to idrPeriod, but the flag bits mean other things.
// With the Annex B bit clear, the output uses AV1's low-overhead format instead of length-prefixed
// units.
struct alignas(8) NV_ENC_CONFIG_AV1 {
    std::uint32_t level;
    std::uint32_t tier;
    std::uint8_t other1[8];  // minPartSize, maxPartSize
    std::uint32_t flags;     // outputAnnexBFormat (bit 0), repeatSeqHdr (5), chromaFormatIDC (7-8)
    std::uint32_t idrPeriod;
    std::uint8_t other2[44];  // tiles, temporal layers
    // The colour codes are plain fields with no present flags before them, unlike the VUI block of
    // H.264 and HEVC, and use the same code numbers.
    std::uint32_t colorPrimaries;
    std::uint32_t transferCharacteristics;
    std::uint32_t matrixCoefficients;
    // 0 is studio range and 1 is full range, as with videoFullRangeFlag.
    std::uint32_t colorRange;
    std::uint8_t other3[1468];
};

union NV_ENC_CODEC_CONFIG {
    NV_ENC_CONFIG_H264 h264Config;
    NV_ENC_CONFIG_HEVC hevcConfig;
    NV_ENC_CONFIG_AV1 av1Config;
    std::uint32_t reserved[448];
};

// The usual way to fill this is from a preset query, changing single fields afterwards, because a
// zeroed structure lacks the preset's tuning. Its total is 3584 bytes, of which the last 512 are
// reserved pointers.
struct alignas(8) NV_ENC_CONFIG {
    std::uint32_t version;
    // A GUID aligns to 4, so it follows the version directly at offset 4 with no padding.
    GUID profileGUID;
    std::uint32_t gopLength;
    // Distance between P pictures: 1 gives I P P P with no B-frames, 2 puts one B-frame between
    // them, and 0 codes intra pictures only. B-frames wait for a later picture and so add delay.
    std::int32_t frameIntervalP;
    std::uint32_t monoChromeEncoding;
    std::uint32_t frameFieldMode;
    std::uint32_t mvPrecision;
    NV_ENC_RC_PARAMS rcParams;
    NV_ENC_CODEC_CONFIG encodeCodecConfig;
    std::uint32_t reserved[278];
    void* reserved2[64];
};

// Both version and presetCfg.version must be set before the query; the driver then fills
// presetCfg. The explicit reserved word brings presetCfg to its 8-byte boundary.
struct NV_ENC_PRESET_CONFIG {
    std::uint32_t version;
    std::uint32_t reserved;
    NV_ENC_CONFIG presetCfg;
    std::uint32_t reserved1[256];
    void* reserved2[64];
};

// With the DirectX device type, device is the Direct3D device pointer. The call hands back the
// session handle that the other functions take as their first argument.
struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
    std::uint32_t version;
    std::uint32_t deviceType;
    void* device;
    void* reserved;
    // Takes the bare NVENCAPI_VERSION, 0x0200000C, and not a structure version word such as the
    // one in version.
    std::uint32_t apiVersion;
    std::uint32_t reserved1[253];
    void* reserved2[64];
};

// Serves the initialization and, embedded in NV_ENC_RECONFIGURE_PARAMS, later changes to a running
// session.
struct NV_ENC_INITIALIZE_PARAMS {
    std::uint32_t version;
    GUID encodeGUID;
    GUID presetGUID;
    std::uint32_t encodeWidth;
    std::uint32_t encodeHeight;
    // The display aspect ratio; giving it the encoded width and height means square pixels.
    std::uint32_t darWidth;
    std::uint32_t darHeight;
    // The rate is a fraction: 60 and 1 for 60 fps, 60000 and 1001 for 59.94.
    std::uint32_t frameRateNum;
    std::uint32_t frameRateDen;
    // 0 selects synchronous mode, where locking the output waits for the picture and no completion
    // events are needed.
    std::uint32_t enableEncodeAsync;
    // With 1 the encoder picks the picture types itself, and a keyframe is requested through
    // NV_ENC_PIC_FLAG_FORCEIDR rather than through pictureType.
    std::uint32_t enablePTD;
    std::uint32_t flags;  // reportSliceOffsets (bit 0) ...; left 0
    std::uint32_t privDataSize;
    std::uint32_t reserved;
    void* privData;
    // A pointer and not a copy, so the NV_ENC_CONFIG must stay alive until the call using it
    // returns.
    NV_ENC_CONFIG* encodeConfig;
    // The upper limit for a later change of resolution by reconfiguring; it costs memory when
    // larger than the encoded size.
    std::uint32_t maxEncodeWidth;
    std::uint32_t maxEncodeHeight;
    std::uint32_t maxMEHintCountsPerBlock[8];
    std::uint32_t tuningInfo;
    std::uint32_t bufferFormat;
    std::uint32_t numStateBuffers;
    std::uint32_t outputStatsLevel;
    std::uint32_t reserved1[284];
    void* reserved2[64];
};

// resourceToRegister goes in and registeredResource comes out. Registering is done once per
// texture; the handle must be unregistered before the session is destroyed.
struct NV_ENC_REGISTER_RESOURCE {
    std::uint32_t version;
    std::uint32_t resourceType;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pitch;
    std::uint32_t subResourceIndex;
    void* resourceToRegister;
    void* registeredResource;
    std::uint32_t bufferFormat;
    std::uint32_t bufferUsage;
    void* pInputFencePoint;
    std::uint32_t chromaOffset[2];
    std::uint32_t reserved1[246];
    void* reserved2[61];
};

// Takes the handle from registration and returns mappedResource, the one that an encode call
// accepts as inputBuffer. A mapping lasts until it is undone, and the texture should not be drawn
// into meanwhile.
struct NV_ENC_MAP_INPUT_RESOURCE {
    std::uint32_t version;
    std::uint32_t subResourceIndex;
    void* inputResource;
    void* registeredResource;
    void* mappedResource;
    // Reported by the driver, and meant to be passed on as bufferFmt of NV_ENC_PIC_PARAMS.
    std::uint32_t mappedBufferFmt;
    std::uint32_t reserved1[251];
    void* reserved2[63];
};

// bitstreamBuffer is the output: a handle, not readable memory. Its bytes become reachable only
// through a lock.
struct NV_ENC_CREATE_BITSTREAM_BUFFER {
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t memoryHeap;
    std::uint32_t reserved;
    void* bitstreamBuffer;
    void* bitstreamBufferPtr;
    std::uint32_t reserved1[58];
    void* reserved2[64];
};

// Ties one mapped input to one output buffer. The padding word is spelled out so that
// codecPicParams starts at 80, and its 64-bit elements keep the 8-byte alignment.
struct NV_ENC_PIC_PARAMS {
    std::uint32_t version;
    std::uint32_t inputWidth;
    std::uint32_t inputHeight;
    std::uint32_t inputPitch;
    std::uint32_t encodePicFlags;
    std::uint32_t frameIdx;
    std::uint64_t inputTimeStamp;
    std::uint64_t inputDuration;
    void* inputBuffer;
    void* outputBitstream;
    // Used only in asynchronous mode; in synchronous mode it stays null.
    void* completionEvent;
    std::uint32_t bufferFmt;
    std::uint32_t pictureStruct;
    std::uint32_t pictureType;
    std::uint32_t padding;
    std::uint64_t codecPicParams[193];
    std::uint8_t other[1736];  // motion hints, QP maps, reserved
};

// Bits of NV_ENC_LOCK_BITSTREAM::flags.
constexpr std::uint32_t kLockDoNotWait = 1u << 0;

// The lock takes outputBitstream and fills in the rest. bitstreamBufferPtr is valid only until the
// unlock, so the bytes must be copied out before that.
struct NV_ENC_LOCK_BITSTREAM {
    std::uint32_t version;
    // With doNotWait clear, the lock blocks until the picture is finished; with it set, a picture
    // in progress gives a busy status instead.
    std::uint32_t flags;  // doNotWait (bit 0), ltrFrame (1), getRCStats (2)
    void* outputBitstream;
    std::uint32_t* sliceOffsets;
    std::uint32_t frameIdx;
    std::uint32_t hwEncodeStatus;
    std::uint32_t numSlices;
    std::uint32_t bitstreamSizeInBytes;
    std::uint64_t outputTimeStamp;
    std::uint64_t outputDuration;
    void* bitstreamBufferPtr;
    // The type the encoder really produced; comparing it with NV_ENC_PIC_TYPE_IDR shows whether
    // the picture can start a stream.
    std::uint32_t pictureType;
    std::uint32_t pictureStruct;
    std::uint32_t frameAvgQP;
    std::uint8_t other[1468];
};

// Bits of NV_ENC_RECONFIGURE_PARAMS::flags.
constexpr std::uint32_t kReconfigureResetEncoder = 1u << 0;
// With both bits clear, a new bit rate applies without a keyframe and the reference chain
// continues; both set make 0x3, a reset and an IDR picture.
constexpr std::uint32_t kReconfigureForceIdr = 1u << 1;

// Takes the complete set of parameters, not just the changed ones. The embedded structure has its
// own version field, which must be set besides the outer one.
struct NV_ENC_RECONFIGURE_PARAMS {
    std::uint32_t version;
    std::uint32_t reserved;
    NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
    std::uint32_t flags;  // resetEncoder (bit 0), forceIDR (1)
    std::uint32_t reserved2;
};

// The function list. On x86_64 the SDK's __stdcall is the one Microsoft x64 convention.
using PNVENCOPENENCODESESSIONEX = NVENCSTATUS(WINAPI*)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS*, void**);
using PNVENCGETENCODEPRESETCONFIGEX = NVENCSTATUS(WINAPI*)(void*, GUID, GUID, std::uint32_t, NV_ENC_PRESET_CONFIG*);
using PNVENCINITIALIZEENCODER = NVENCSTATUS(WINAPI*)(void*, NV_ENC_INITIALIZE_PARAMS*);
using PNVENCREGISTERRESOURCE = NVENCSTATUS(WINAPI*)(void*, NV_ENC_REGISTER_RESOURCE*);
using PNVENCCREATEBITSTREAMBUFFER = NVENCSTATUS(WINAPI*)(void*, NV_ENC_CREATE_BITSTREAM_BUFFER*);
using PNVENCHANDLE = NVENCSTATUS(WINAPI*)(void*, void*);  // destroy/unlock/unmap/unregister
using PNVENCMAPINPUTRESOURCE = NVENCSTATUS(WINAPI*)(void*, NV_ENC_MAP_INPUT_RESOURCE*);
using PNVENCENCODEPICTURE = NVENCSTATUS(WINAPI*)(void*, NV_ENC_PIC_PARAMS*);
using PNVENCLOCKBITSTREAM = NVENCSTATUS(WINAPI*)(void*, NV_ENC_LOCK_BITSTREAM*);
using PNVENCDESTROYENCODER = NVENCSTATUS(WINAPI*)(void*);
using PNVENCRECONFIGUREENCODER = NVENCSTATUS(WINAPI*)(void*, NV_ENC_RECONFIGURE_PARAMS*);
using PNVENCGETLASTERROR = const char*(WINAPI*)(void*);

// The driver fills this table by position, so the void* entries hold the places of functions that
// are not called; removing one would shift each later pointer onto the wrong function. The version
// must be set before the table is handed over.
struct NV_ENCODE_API_FUNCTION_LIST {
    std::uint32_t version;
    std::uint32_t reserved;
    void* unused1[11];  // nvEncOpenEncodeSession ... nvEncGetEncodePresetConfig
    PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
    void* unused2[2];  // nvEncCreateInputBuffer, nvEncDestroyInputBuffer
    PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
    PNVENCHANDLE nvEncDestroyBitstreamBuffer;
    PNVENCENCODEPICTURE nvEncEncodePicture;
    PNVENCLOCKBITSTREAM nvEncLockBitstream;
    PNVENCHANDLE nvEncUnlockBitstream;
    void* unused3[6];  // input buffer locks, stats, sequence params, async events
    PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
    PNVENCHANDLE nvEncUnmapInputResource;
    PNVENCDESTROYENCODER nvEncDestroyEncoder;
    void* unused4;  // nvEncInvalidateRefFrames
    PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
    PNVENCREGISTERRESOURCE nvEncRegisterResource;
    PNVENCHANDLE nvEncUnregisterResource;
    PNVENCRECONFIGUREENCODER nvEncReconfigureEncoder;
    void* reserved1;
    void* unused5[3];  // motion-estimation-only calls
    // Takes the session handle and returns text belonging to the driver, so it must be read before
    // the session is destroyed.
    PNVENCGETLASTERROR nvEncGetLastErrorString;
    void* unused6;  // nvEncSetIOCudaStreams
    PNVENCGETENCODEPRESETCONFIGEX nvEncGetEncodePresetConfigEx;
    void* unused7[3];  // nvEncGetSequenceParamEx, nvEncRestoreEncoderState, nvEncLookaheadPicture
    void* reserved2[275];
};

// The two exports of nvEncodeAPI64.dll.
using PNVENCODEAPIGETMAXSUPPORTEDVERSION = NVENCSTATUS(WINAPI*)(std::uint32_t*);
using PNVENCODEAPICREATEINSTANCE = NVENCSTATUS(WINAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

// The measured layout of the SDK 12.2 header on x86_64 Windows.
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);
static_assert(sizeof(NV_ENC_QP) == 12);
// Each group checks a total size and the offsets of its fields. Size alone would miss two swapped
// fields of equal width; offsets alone would miss a wrong tail.
static_assert(sizeof(NV_ENC_RC_PARAMS) == 128 && alignof(NV_ENC_RC_PARAMS) == 4);
static_assert(offsetof(NV_ENC_RC_PARAMS, rateControlMode) == 4);
static_assert(offsetof(NV_ENC_RC_PARAMS, averageBitRate) == 20);
static_assert(offsetof(NV_ENC_RC_PARAMS, maxBitRate) == 24);
static_assert(offsetof(NV_ENC_RC_PARAMS, vbvBufferSize) == 28);
static_assert(offsetof(NV_ENC_RC_PARAMS, vbvInitialDelay) == 32);
static_assert(offsetof(NV_ENC_RC_PARAMS, flags) == 36);
static_assert(offsetof(NV_ENC_RC_PARAMS, minQP) == 40);
static_assert(offsetof(NV_ENC_RC_PARAMS, qpMapMode) == 96);
static_assert(offsetof(NV_ENC_RC_PARAMS, multiPass) == 100);
static_assert(offsetof(NV_ENC_RC_PARAMS, lookaheadLevel) == 112);
static_assert(sizeof(NV_ENC_CONFIG_H264_VUI_PARAMETERS) == 112);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, videoSignalTypePresentFlag) == 8);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, videoFormat) == 12);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, videoFullRangeFlag) == 16);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, colourDescriptionPresentFlag) == 20);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, colourPrimaries) == 24);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, transferCharacteristics) == 28);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, colourMatrix) == 32);
static_assert(offsetof(NV_ENC_CONFIG_H264_VUI_PARAMETERS, reserved) == 64);
static_assert(sizeof(NV_ENC_CONFIG_H264) == 1792 && alignof(NV_ENC_CONFIG_H264) == 8);
static_assert(offsetof(NV_ENC_CONFIG_H264, level) == 4);
static_assert(offsetof(NV_ENC_CONFIG_H264, idrPeriod) == 8);
static_assert(offsetof(NV_ENC_CONFIG_H264, h264VUIParameters) == 72);
static_assert(offsetof(NV_ENC_CONFIG_H264, chromaFormatIDC) == 192);
static_assert(sizeof(NV_ENC_CONFIG_HEVC) == 1560 && alignof(NV_ENC_CONFIG_HEVC) == 8);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, level) == 0);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, flags) == 16);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, idrPeriod) == 20);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, hevcVUIParameters) == 64);
static_assert(sizeof(NV_ENC_CONFIG_AV1) == 1552 && alignof(NV_ENC_CONFIG_AV1) == 8);
static_assert(offsetof(NV_ENC_CONFIG_AV1, flags) == 16);
static_assert(offsetof(NV_ENC_CONFIG_AV1, idrPeriod) == 20);
static_assert(offsetof(NV_ENC_CONFIG_AV1, colorPrimaries) == 68);
static_assert(offsetof(NV_ENC_CONFIG_AV1, transferCharacteristics) == 72);
static_assert(offsetof(NV_ENC_CONFIG_AV1, matrixCoefficients) == 76);
static_assert(offsetof(NV_ENC_CONFIG_AV1, colorRange) == 80);
// 1792 comes from the H.264 member, which the reserved array equals, and it fixes where reserved
// starts in NV_ENC_CONFIG: 168 + 1792 = 1960.
static_assert(sizeof(NV_ENC_CODEC_CONFIG) == 1792 && alignof(NV_ENC_CODEC_CONFIG) == 8);
static_assert(sizeof(NV_ENC_CONFIG) == 3584 && alignof(NV_ENC_CONFIG) == 8);
static_assert(offsetof(NV_ENC_CONFIG, profileGUID) == 4);
static_assert(offsetof(NV_ENC_CONFIG, gopLength) == 20);
static_assert(offsetof(NV_ENC_CONFIG, frameIntervalP) == 24);
static_assert(offsetof(NV_ENC_CONFIG, mvPrecision) == 36);
static_assert(offsetof(NV_ENC_CONFIG, rcParams) == 40);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig) == 168);
static_assert(offsetof(NV_ENC_CONFIG, reserved) == 1960);
static_assert(offsetof(NV_ENC_CONFIG, reserved2) == 3072);
// Absolute offsets inside NV_ENC_CONFIG of the fields the encoder writes.
static_assert(offsetof(NV_ENC_CONFIG, rcParams.averageBitRate) == 60);
// The sum of two layouts: rcParams starts at 40 and its flags at 36, which makes 76.
static_assert(offsetof(NV_ENC_CONFIG, rcParams.flags) == 76);
static_assert(offsetof(NV_ENC_CONFIG, rcParams.multiPass) == 140);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.h264Config.level) == 172);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.h264Config.idrPeriod) == 176);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.h264Config.h264VUIParameters.videoSignalTypePresentFlag) ==
              248);
// 168 for the codec union, 72 for the VUI block and 32 for the field give 272; the HEVC field lies
// at 264, as its VUI block starts at 64.
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.h264Config.h264VUIParameters.colourMatrix) == 272);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.h264Config.chromaFormatIDC) == 360);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.hevcConfig.flags) == 184);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.hevcConfig.idrPeriod) == 188);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.hevcConfig.hevcVUIParameters.videoSignalTypePresentFlag) ==
              240);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.hevcConfig.hevcVUIParameters.colourMatrix) == 264);
// The same address as the HEVC flags, so a bit of the wrong codec is accepted silently:
// kHevcRepeatSpsPps, bit 7, would read as chroma format 1 in AV1.
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.av1Config.flags) == 184);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.av1Config.idrPeriod) == 188);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.av1Config.colorPrimaries) == 236);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig.av1Config.colorRange) == 248);
static_assert(sizeof(NV_ENC_PRESET_CONFIG) == 5128 && alignof(NV_ENC_PRESET_CONFIG) == 8);
static_assert(offsetof(NV_ENC_PRESET_CONFIG, presetCfg) == 8);
static_assert(offsetof(NV_ENC_PRESET_CONFIG, reserved1) == 3592);
static_assert(offsetof(NV_ENC_PRESET_CONFIG, reserved2) == 4616);
static_assert(sizeof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS) == 1552);
static_assert(offsetof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS, deviceType) == 4);
static_assert(offsetof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS, device) == 8);
static_assert(offsetof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS, apiVersion) == 24);
static_assert(offsetof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS, reserved2) == 1040);
static_assert(sizeof(NV_ENC_INITIALIZE_PARAMS) == 1800 && alignof(NV_ENC_INITIALIZE_PARAMS) == 8);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, encodeGUID) == 4);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, presetGUID) == 20);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, encodeWidth) == 36);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, darHeight) == 48);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, frameRateNum) == 52);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, enableEncodeAsync) == 60);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, enablePTD) == 64);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, flags) == 68);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, privData) == 80);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, encodeConfig) == 88);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, maxEncodeWidth) == 96);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, maxEncodeHeight) == 100);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, tuningInfo) == 136);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, bufferFormat) == 140);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, reserved1) == 152);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, reserved2) == 1288);
static_assert(sizeof(NV_ENC_REGISTER_RESOURCE) == 1536);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, resourceToRegister) == 24);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, registeredResource) == 32);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, bufferFormat) == 40);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, bufferUsage) == 44);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, pInputFencePoint) == 48);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, reserved1) == 64);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, reserved2) == 1048);
static_assert(sizeof(NV_ENC_MAP_INPUT_RESOURCE) == 1544);
static_assert(offsetof(NV_ENC_MAP_INPUT_RESOURCE, registeredResource) == 16);
static_assert(offsetof(NV_ENC_MAP_INPUT_RESOURCE, mappedResource) == 24);
static_assert(offsetof(NV_ENC_MAP_INPUT_RESOURCE, mappedBufferFmt) == 32);
static_assert(offsetof(NV_ENC_MAP_INPUT_RESOURCE, reserved2) == 1040);
static_assert(sizeof(NV_ENC_CREATE_BITSTREAM_BUFFER) == 776);
static_assert(offsetof(NV_ENC_CREATE_BITSTREAM_BUFFER, bitstreamBuffer) == 16);
static_assert(offsetof(NV_ENC_CREATE_BITSTREAM_BUFFER, reserved2) == 264);
static_assert(sizeof(NV_ENC_PIC_PARAMS) == 3360 && alignof(NV_ENC_PIC_PARAMS) == 8);
static_assert(offsetof(NV_ENC_PIC_PARAMS, encodePicFlags) == 16);
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputTimeStamp) == 24);
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputDuration) == 32);
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputBuffer) == 40);
static_assert(offsetof(NV_ENC_PIC_PARAMS, outputBitstream) == 48);
static_assert(offsetof(NV_ENC_PIC_PARAMS, completionEvent) == 56);
static_assert(offsetof(NV_ENC_PIC_PARAMS, bufferFmt) == 64);
static_assert(offsetof(NV_ENC_PIC_PARAMS, pictureStruct) == 68);
static_assert(offsetof(NV_ENC_PIC_PARAMS, pictureType) == 72);
static_assert(offsetof(NV_ENC_PIC_PARAMS, codecPicParams) == 80);
static_assert(sizeof(NV_ENC_LOCK_BITSTREAM) == 1544 && alignof(NV_ENC_LOCK_BITSTREAM) == 8);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, flags) == 4);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, outputBitstream) == 8);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamSizeInBytes) == 36);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamBufferPtr) == 56);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, pictureType) == 64);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, frameAvgQP) == 72);
static_assert(sizeof(NV_ENC_RECONFIGURE_PARAMS) == 1816);
static_assert(offsetof(NV_ENC_RECONFIGURE_PARAMS, reInitEncodeParams) == 8);
// The embedded parameters start at 8 and their encodeConfig pointer at 88, hence 96.
static_assert(offsetof(NV_ENC_RECONFIGURE_PARAMS, reInitEncodeParams.encodeConfig) == 96);
static_assert(offsetof(NV_ENC_RECONFIGURE_PARAMS, flags) == 1808);
static_assert(offsetof(NV_ENC_RECONFIGURE_PARAMS, reserved2) == 1812);
static_assert(sizeof(NV_ENCODE_API_FUNCTION_LIST) == 2552 && alignof(NV_ENCODE_API_FUNCTION_LIST) == 8);
// 8 bytes of version and reserved, then 11 skipped pointers of 8 bytes each: 8 + 88 = 96. The
// other entries follow in the same way, so a miscounted gap shows up in the next assertion.
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncInitializeEncoder) == 96);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncCreateBitstreamBuffer) == 120);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncDestroyBitstreamBuffer) == 128);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncEncodePicture) == 136);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncLockBitstream) == 144);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncUnlockBitstream) == 152);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncMapInputResource) == 208);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncUnmapInputResource) == 216);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncDestroyEncoder) == 224);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSessionEx) == 240);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncRegisterResource) == 248);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncUnregisterResource) == 256);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncReconfigureEncoder) == 264);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncGetLastErrorString) == 304);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodePresetConfigEx) == 320);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, reserved2) == 352);

}  // namespace veilcast::nvenc
