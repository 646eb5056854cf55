// The control block of the fake nvEncodeAPI64.dll: what the test asks of it and what it recorded.
// Plain data only: the DLL has its own C runtime, so nothing allocated crosses the boundary.
#pragma once

#include <cstdint>

#include "platform/windows/encode/nvenc_api.hpp"

namespace veilcast::test {

// The step at which the fake fails with `fail_status`.
enum class NvencStep : int {
    None,
    CreateInstance,
    OpenSession,
    PresetConfig,
    Initialize,
    Register,
    CreateBitstream,
    Map,
    Encode,
    Lock,
    Reconfigure,
};

struct FakeNvencControl {
    // Set by the test.
    std::uint32_t max_version;  // reported by NvEncodeAPIGetMaxSupportedVersion
    nvenc::NVENCSTATUS max_version_status;
    NvencStep fail_step;
    nvenc::NVENCSTATUS fail_status;
    bool omit_reconfigure;         // leaves nvEncReconfigureEncoder out of the function list
    std::uint32_t bitstream_size;  // bytes reported by the next locks (0: a small picture)
    char last_error[64];

    // Recorded.
    char calls[2048];        // entry names, each followed by ';'
    char wrong_version[64];  // the first structure whose version or size was wrong
    nvenc::NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS session;
    GUID preset_codec;
    GUID preset_guid;
    std::uint32_t preset_tuning;
    nvenc::NV_ENC_INITIALIZE_PARAMS init;
    nvenc::NV_ENC_CONFIG init_config;  // what init.encodeConfig pointed to
    nvenc::NV_ENC_REGISTER_RESOURCE registered;
    int pictures;
    std::uint32_t picture_flags[16];
    std::uint64_t picture_timestamps[16];
    nvenc::NV_ENC_PIC_PARAMS last_picture;
    int reconfigures;
    nvenc::NV_ENC_RECONFIGURE_PARAMS reconfigure;
    nvenc::NV_ENC_CONFIG reconfigure_config;
    int maps;
    int unmaps;
    int locks;
    int unlocks;
};

// The preset values the fake hands out, which the encoder must keep where it sets nothing.
constexpr std::uint32_t kFakePresetMvPrecision = 3;
constexpr std::uint32_t kFakePresetGop = 250;
constexpr std::uint32_t kFakePresetRcFlags = nvenc::kRcEnableLookahead | 1u;  // look-ahead, min QP
constexpr std::uint8_t kFakePresetCodecByte = 0x5A;                           // a byte of the codec block nobody sets

// The exports of the fake beside NVENC's two.
using FakeNvencControlFunction = FakeNvencControl* (*)();
using FakeNvencResetFunction = void (*)();

}  // namespace veilcast::test
