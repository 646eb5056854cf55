// The NVENC vendor layer: plain C-callable functions that own every NVENC structure and return
// one signed status each: 0 success, a positive NVENCSTATUS, or one of the layer's own reasons
// below. nvEncodeAPI64.dll is loaded from the system directory only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    NVENC_LAYER_NOT_FOUND = -1,       // the library is not in the system directory
    NVENC_LAYER_NO_ENTRY_POINT = -2,  // an export is missing
    NVENC_LAYER_TOO_OLD = -3,         // the driver's API is older than 12.2
    NVENC_LAYER_NO_MEMORY = -4,
    NVENC_LAYER_TOO_LARGE = -5,  // the coded picture exceeds the caller's buffer
    NVENC_LAYER_INVALID = -6,    // invalid arguments
};

struct NvencOpenParams {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t fps;
    std::uint32_t bitrate_kbps;
    std::uint32_t preset;  // 2..7 select P2..P7, anything else P1
    std::uint32_t codec;   // 1 H.264, 2 HEVC, 3 AV1
};

struct NvencState;

// Loads the library only to ask NvEncodeAPIGetMaxSupportedVersion (major * 16 + minor).
int nvenc_max_version(std::uint32_t* version);
// device: ID3D11Device*, texture: the BGRA ID3D11Texture2D* that every picture is read from.
int nvenc_open(void* device, void* texture, const NvencOpenParams* params, NvencState** state);
int nvenc_encode(NvencState* state, int keyframe, std::uint8_t* buffer, std::size_t capacity, std::size_t* size,
                 int* is_keyframe);
int nvenc_set_bitrate(NvencState* state, std::uint32_t kbps);
// The driver's last error text, or "" when there is none.
const char* nvenc_last_error(NvencState* state);
void nvenc_close(NvencState* state);

}  // extern "C"
