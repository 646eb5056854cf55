// The AMF vendor layer: plain C-callable functions that own every AMF object and return one
// signed status each: 0 success, a positive AMF_RESULT, or one of the layer's own reasons below.
// amfrt64.dll is loaded from the system directory only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    AMF_LAYER_NOT_FOUND = -1,
    AMF_LAYER_NO_ENTRY_POINT = -2,
    AMF_LAYER_TOO_OLD = -3,  // the runtime is older than 1.4
    AMF_LAYER_NO_MEMORY = -4,
    AMF_LAYER_TOO_LARGE = -5,
    AMF_LAYER_INVALID = -6,
    AMF_LAYER_NO_OUTPUT = -7,  // no output within the polls
};

struct AmfOpenParams {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t fps;
    std::uint32_t bitrate_kbps;
    std::uint32_t preset;  // not used by AMF
    std::uint32_t codec;   // 1 H.264, 2 HEVC, 3 AV1
};

struct AmfState;

// device: the ID3D11Device* of the capture.
int amf_open(void* device, const AmfOpenParams* params, AmfState** state);
// texture: an NV12 ID3D11Texture2D*, wrapped without a copy.
int amf_encode(AmfState* state, void* texture, int keyframe, std::uint8_t* buffer, std::size_t capacity,
               std::size_t* size, int* is_keyframe);
int amf_set_bitrate(AmfState* state, std::uint32_t kbps);
void amf_close(AmfState* state);

}  // extern "C"
