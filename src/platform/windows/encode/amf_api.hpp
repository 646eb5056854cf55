// The part of the AMF runtime 1.4 (x86_64 Windows) that the vendor layer calls, declared here
// with the SDK's names through its C interface: each object is a pointer to its table of
// methods, laid out slot by slot (unused slots are kept as plain pointers), and checked against
// the measured layout. The fake runtime of the tests uses the same declarations.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace veilcast::amf {

using AMF_RESULT = std::int32_t;  // a C enum: 4 bytes
using amf_long = long;            // 4 bytes on Windows
using amf_size = std::size_t;

constexpr AMF_RESULT AMF_OK = 0;
constexpr AMF_RESULT AMF_FAIL = 1;
constexpr AMF_RESULT AMF_REPEAT = 24;

constexpr std::uint64_t amf_full_version(std::uint64_t major, std::uint64_t minor, std::uint64_t release,
                                         std::uint64_t build) {
    return (major << 48) | (minor << 32) | (release << 16) | build;
}
constexpr std::uint64_t AMF_FULL_VERSION = amf_full_version(1, 4, 36, 0);
constexpr std::uint64_t kMinimumVersion = amf_full_version(1, 4, 0, 0);
static_assert(AMF_FULL_VERSION == 0x0001000400240000);
static_assert(kMinimumVersion == 0x0001000400000000);

constexpr std::uint32_t AMF_VARIANT_EMPTY = 0;
constexpr std::uint32_t AMF_VARIANT_BOOL = 1;
constexpr std::uint32_t AMF_VARIANT_INT64 = 2;
constexpr std::uint32_t AMF_VARIANT_SIZE = 5;
constexpr std::uint32_t AMF_VARIANT_RATE = 7;
constexpr std::uint32_t AMF_SURFACE_NV12 = 1;
constexpr std::uint32_t AMF_DX11_1 = 111;

// The numeric values of the encoder properties that the layer sets or reads (int64 properties).
constexpr std::int64_t AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY = 1;
constexpr std::int64_t AMF_VIDEO_ENCODER_PROFILE_HIGH = 100;
constexpr std::int64_t AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR = 1;
constexpr std::int64_t AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED = 1;
constexpr std::int64_t AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR = 2;
constexpr std::int64_t AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR = 0;
constexpr std::int64_t AMF_VIDEO_ENCODER_HEVC_USAGE_ULTRA_LOW_LATENCY = 1;
constexpr std::int64_t AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CBR = 3;
constexpr std::int64_t AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET_SPEED = 10;
constexpr std::int64_t AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_IDR = 2;
constexpr std::int64_t AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_IDR = 0;
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_USAGE_ULTRA_LOW_LATENCY = 2;  // AV1 numbers low latency 1
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_RATE_CONTROL_METHOD_CBR = 3;
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_ENCODING_LATENCY_MODE_LOWEST_LATENCY = 3;
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_ALIGNMENT_MODE_NO_RESTRICTIONS = 3;
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_HEADER_INSERTION_MODE_KEY_FRAME_ALIGNED = 2;
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_QUALITY_PRESET_SPEED = 100;
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_FORCE_FRAME_TYPE_KEY = 1;
constexpr std::int64_t AMF_VIDEO_ENCODER_AV1_OUTPUT_FRAME_TYPE_KEY = 0;
// GOP lengths of ten minutes at 60 fps: key frames come only on request.
constexpr std::int64_t kGopOfTenMinutes = 36000;

struct AMFGuid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
constexpr AMFGuid IID_AMFBuffer = {0xB04B7248, 0xB6F0, 0x4321, {0xB6, 0x91, 0xBA, 0xA4, 0x74, 0x0F, 0x9F, 0xCB}};

struct AMFSize {
    std::int32_t width;
    std::int32_t height;
};
struct AMFRate {
    std::uint32_t num;
    std::uint32_t den;
};

struct AMFVariantStruct {
    std::uint32_t type;
    union {
        std::uint8_t boolValue;  // amf_bool: one byte
        std::int64_t int64Value;
        AMFSize sizeValue;
        AMFRate rateValue;
        void* pInterface;
        std::uint8_t raw[16];  // the largest member, a rectangle or a 4-vector
    };
};

struct AMFData;
struct AMFBuffer;
struct AMFSurface;
struct AMFContext;
struct AMFComponent;

// Methods take the object first; on x86_64 the SDK's __stdcall is the one Microsoft x64
// convention. A variant passed by value goes by hidden pointer, as the C compiler does it.
// Slots 0-12 of every interface but the factory (AMFInterface, then AMFPropertyStorage); a
// macro rather than a base, so that each table stays a standard-layout struct.
#define VEILCAST_AMF_STORAGE_SLOTS(Self)                                       \
    amf_long(WINAPI* Acquire)(Self*);                                          \
    amf_long(WINAPI* Release)(Self*);                                          \
    AMF_RESULT(WINAPI* QueryInterface)(Self*, const AMFGuid*, void**);         \
    AMF_RESULT(WINAPI* SetProperty)(Self*, const wchar_t*, AMFVariantStruct);  \
    AMF_RESULT(WINAPI* GetProperty)(Self*, const wchar_t*, AMFVariantStruct*); \
    void* storage[8] /* HasProperty ... RemoveObserver */

struct AMFDataVtbl {
    VEILCAST_AMF_STORAGE_SLOTS(AMFData);
    void* data[10];  // GetMemoryType ... GetDuration
};
struct AMFData {
    const AMFDataVtbl* pVtbl;
};

struct AMFBufferVtbl {
    VEILCAST_AMF_STORAGE_SLOTS(AMFBuffer);
    void* data[10];
    void* SetSize;
    amf_size(WINAPI* GetSize)(AMFBuffer*);
    void*(WINAPI* GetNative)(AMFBuffer*);
    void* observers[2];
};
struct AMFBuffer {
    const AMFBufferVtbl* pVtbl;
};

struct AMFSurfaceVtbl {
    VEILCAST_AMF_STORAGE_SLOTS(AMFSurface);
    void* data[10];
    void* surface[10];  // GetFormat ... RemoveObserver_Surface
};
struct AMFSurface {
    const AMFSurfaceVtbl* pVtbl;
};

struct AMFContextVtbl {
    VEILCAST_AMF_STORAGE_SLOTS(AMFContext);
    AMF_RESULT(WINAPI* Terminate)(AMFContext*);
    void* dx9[4];
    AMF_RESULT(WINAPI* InitDX11)(AMFContext*, void* device, std::uint32_t dx_version);
    void* others[30];  // GetDX11Device ... CreateSurfaceFromDX9Native
    AMF_RESULT(WINAPI* CreateSurfaceFromDX11Native)(AMFContext*, void* texture, AMFSurface** surface, void* observer);
    void* rest[5];
};
struct AMFContext {
    const AMFContextVtbl* pVtbl;
};

struct AMFComponentVtbl {
    VEILCAST_AMF_STORAGE_SLOTS(AMFComponent);
    void* storage_ex[4];  // property information, validation
    AMF_RESULT(WINAPI* Init)(AMFComponent*, std::uint32_t format, std::int32_t width, std::int32_t height);
    void* ReInit;
    AMF_RESULT(WINAPI* Terminate)(AMFComponent*);
    void* drain_flush[2];
    AMF_RESULT(WINAPI* SubmitInput)(AMFComponent*, AMFData*);
    AMF_RESULT(WINAPI* QueryOutput)(AMFComponent*, AMFData**);
    void* rest[4];
};
struct AMFComponent {
    const AMFComponentVtbl* pVtbl;
};

// The factory has no AMFInterface slots.
struct AMFFactory;
struct AMFFactoryVtbl {
    AMF_RESULT(WINAPI* CreateContext)(AMFFactory*, AMFContext**);
    AMF_RESULT(WINAPI* CreateComponent)(AMFFactory*, AMFContext*, const wchar_t* id, AMFComponent**);
    void* rest[5];
};
struct AMFFactory {
    const AMFFactoryVtbl* pVtbl;
};

// The two exports of amfrt64.dll (__cdecl declared: the one x64 convention).
using AMFInit_Fn = AMF_RESULT (*)(std::uint64_t version, AMFFactory** factory);
using AMFQueryVersion_Fn = AMF_RESULT (*)(std::uint64_t* version);

// The measured layout.
constexpr std::size_t slot(std::size_t offset) { return offset / sizeof(void*); }
static_assert(sizeof(AMFGuid) == 16 && alignof(AMFGuid) == 4);
static_assert(sizeof(AMFSize) == 8 && sizeof(AMFRate) == 8);
static_assert(sizeof(AMFVariantStruct) == 24 && alignof(AMFVariantStruct) == 8);
static_assert(offsetof(AMFVariantStruct, boolValue) == 8 && offsetof(AMFVariantStruct, int64Value) == 8);
static_assert(offsetof(AMFVariantStruct, sizeValue) == 8 && offsetof(AMFVariantStruct, rateValue) == 8);
static_assert(sizeof(wchar_t) == 2 && sizeof(amf_long) == 4);
static_assert(sizeof(AMFDataVtbl) == 23 * 8);
static_assert(slot(offsetof(AMFDataVtbl, Release)) == 1 && slot(offsetof(AMFDataVtbl, QueryInterface)) == 2);
static_assert(slot(offsetof(AMFDataVtbl, GetProperty)) == 4);
static_assert(sizeof(AMFBufferVtbl) == 28 * 8);
static_assert(slot(offsetof(AMFBufferVtbl, GetProperty)) == 4);
static_assert(slot(offsetof(AMFBufferVtbl, GetSize)) == 24 && slot(offsetof(AMFBufferVtbl, GetNative)) == 25);
static_assert(sizeof(AMFSurfaceVtbl) == 33 * 8);
static_assert(slot(offsetof(AMFSurfaceVtbl, SetProperty)) == 3);
static_assert(sizeof(AMFContextVtbl) == 55 * 8);
static_assert(slot(offsetof(AMFContextVtbl, Terminate)) == 13 && slot(offsetof(AMFContextVtbl, InitDX11)) == 18);
static_assert(slot(offsetof(AMFContextVtbl, CreateSurfaceFromDX11Native)) == 49);
static_assert(sizeof(AMFComponentVtbl) == 28 * 8);
static_assert(slot(offsetof(AMFComponentVtbl, SetProperty)) == 3 && slot(offsetof(AMFComponentVtbl, Init)) == 17);
static_assert(slot(offsetof(AMFComponentVtbl, Terminate)) == 19 && slot(offsetof(AMFComponentVtbl, SubmitInput)) == 22);
static_assert(slot(offsetof(AMFComponentVtbl, QueryOutput)) == 23);
static_assert(sizeof(AMFFactoryVtbl) == 7 * 8 && slot(offsetof(AMFFactoryVtbl, CreateComponent)) == 1);

#undef VEILCAST_AMF_STORAGE_SLOTS

}  // namespace veilcast::amf
