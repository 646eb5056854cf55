// NvencEncoder through the real verified-loading path against the fake nvEncodeAPI64.dll,
// signed with the test authority and installed in the prefix's system directory: the exact
// configuration, key frames, bitrate changes, every status text and the teardown on each failure.
#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "encoder/encoder.hpp"
#include "fakes/fake_nvenc_control.hpp"
#include "platform/windows/encode/nvenc.hpp"
#include "support/temp_dir.hpp"
#include "windows/system_library.hpp"
#include "windows/fake_nvenc_fixture.hpp"

namespace veilcast {
namespace {

using namespace nvenc;
using test::FakeNvencControl;
using test::NvencStep;
using Nvenc = test::FakeNvencTest;

// A GUID is 16 bytes without padding, so comparing the raw bytes is the same as comparing the
// values.
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Shared by H.264 and HEVC, whose colour description has the same layout. The two present flags
// matter as much as the values, because without them the colour fields are not written to the
// stream. Code 1 means BT.709 in all three colour fields, and a full-range flag of 0 means limited
// range.
void expect_vui(const NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui) {
    EXPECT_EQ(vui.videoSignalTypePresentFlag, 1u);
    EXPECT_EQ(vui.videoFormat, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED);
    EXPECT_EQ(vui.videoFullRangeFlag, 0u);
    EXPECT_EQ(vui.colourDescriptionPresentFlag, 1u);
    EXPECT_EQ(vui.colourPrimaries, 1u);
    EXPECT_EQ(vui.transferCharacteristics, 1u);
    EXPECT_EQ(vui.colourMatrix, 1u);
}

// Opens an encoder for each codec in turn and checks what reached the fake driver: first the order
// of calls, then the session, the preset query, the initialisation and the registered texture, and
// last the teardown. Most expectations are shared; the codec's GUIDs and its own configuration
// block differ.
TEST_F(Nvenc, EachCodecIsConfiguredForTheLowestLatency) {
    struct Case {
        Codec codec;
        GUID codec_guid, profile_guid;
    };
    const Case cases[] = {
        {Codec::H264, NV_ENC_CODEC_H264_GUID, NV_ENC_H264_PROFILE_HIGH_GUID},
        {Codec::Hevc, NV_ENC_CODEC_HEVC_GUID, NV_ENC_HEVC_PROFILE_MAIN_GUID},
        {Codec::Av1, NV_ENC_CODEC_AV1_GUID, NV_ENC_AV1_PROFILE_MAIN_GUID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(codec_enumerator_name(c.codec)));
        // The call log is a C string that grows, so a terminator in its first byte empties it.
        // Without this the second codec would be compared against the calls of both.
        fake->calls[0] = 0;
        auto encoder = open(c.codec);
        ASSERT_TRUE(encoder) << encoder.error().message;
        EXPECT_EQ((*encoder)->name(), "NVENC");
        EXPECT_EQ((*encoder)->codec(), c.codec);
        EXPECT_STREQ(fake->wrong_version, "");
        // The order follows the dependencies: the preset query and the initialisation need an open
        // session, and the texture and the bitstream buffer need an initialised encoder.
        EXPECT_STREQ(fake->calls,
                     "NvEncodeAPIGetMaxSupportedVersion;NvEncodeAPIGetMaxSupportedVersion;NvEncodeAPICreateInstance;"
                     "nvEncOpenEncodeSessionEx;nvEncGetEncodePresetConfigEx;nvEncInitializeEncoder;"
                     "nvEncRegisterResource;nvEncCreateBitstreamBuffer;");

        EXPECT_EQ(fake->session.deviceType, NV_ENC_DEVICE_TYPE_DIRECTX);
        EXPECT_EQ(fake->session.device, target_.texture()->device);
        // API 12.2 in the session's packing: major 12 (0x0C) in the low byte and minor 2 in the
        // top byte.
        EXPECT_EQ(fake->session.apiVersion, 0x0200000Cu);
        // The preset is queried for the same codec, preset and tuning as the encoder is later
        // initialised with; a mismatch would start one encoder from another's defaults.
        EXPECT_TRUE(same(fake->preset_codec, c.codec_guid));
        EXPECT_TRUE(same(fake->preset_guid, NV_ENC_PRESET_P1_GUID));
        EXPECT_EQ(fake->preset_tuning, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);

        const NV_ENC_INITIALIZE_PARAMS& init = fake->init;
        EXPECT_TRUE(same(init.encodeGUID, c.codec_guid));
        EXPECT_TRUE(same(init.presetGUID, NV_ENC_PRESET_P1_GUID));
        EXPECT_EQ(init.encodeWidth, 64u);
        EXPECT_EQ(init.darWidth, 64u);
        EXPECT_EQ(init.maxEncodeWidth, 64u);
        EXPECT_EQ(init.encodeHeight, 32u);
        EXPECT_EQ(init.darHeight, 32u);
        EXPECT_EQ(init.maxEncodeHeight, 32u);
        EXPECT_EQ(init.frameRateNum, 60u);
        EXPECT_EQ(init.frameRateDen, 1u);
        // Asynchronous mode is off, which fits the null completion event checked in the key frame
        // test. With picture type decision on, the driver picks the types, and a key frame has to
        // be forced by a picture flag.
        EXPECT_EQ(init.enableEncodeAsync, 0u);
        EXPECT_EQ(init.enablePTD, 1u);
        EXPECT_EQ(init.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
        EXPECT_EQ(init.bufferFormat, 0u);

        const NV_ENC_CONFIG& config = fake->init_config;
        EXPECT_TRUE(same(config.profileGUID, c.profile_guid));
        // An endless group of pictures together with a P interval of 1 gives no periodic key
        // frames and no B-frames, so no picture waits for a later one.
        EXPECT_EQ(config.gopLength, NVENC_INFINITE_GOPLENGTH);
        EXPECT_EQ(config.frameIntervalP, 1);
        // The fake preset carries marker values. Finding them here proves that the configuration
        // starts from the driver's preset and overrides chosen fields, instead of being built from
        // zeros.
        EXPECT_EQ(config.mvPrecision, test::kFakePresetMvPrecision);  // the preset's
        EXPECT_EQ(config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
        // The configured 20000 kbps becomes 20000 * 1000 bits per second, and equal average and
        // maximum rates suit constant bitrate. The VBV buffer holds one frame's share: 20000000 /
        // 60 = 333333, rounded down.
        EXPECT_EQ(config.rcParams.averageBitRate, 20000000u);
        EXPECT_EQ(config.rcParams.maxBitRate, 20000000u);
        EXPECT_EQ(config.rcParams.vbvBufferSize, 333333u);
        EXPECT_EQ(config.rcParams.vbvInitialDelay, 333333u);
        // The whole word is compared, so a stray bit fails the test as surely as a missing one.
        EXPECT_EQ(config.rcParams.flags, 1u | kRcZeroReorderDelay);  // look-ahead off, min QP kept
        EXPECT_EQ(config.rcParams.multiPass, NV_ENC_MULTI_PASS_DISABLED);
        EXPECT_EQ(config.rcParams.lookaheadLevel, 2u);  // the preset's
        const NV_ENC_CODEC_CONFIG& codec = config.encodeCodecConfig;
        // The codec configuration is a union, so only the member of the codec in use may be read.
        // All three repeat the parameter sets or sequence header and set the IDR period to its
        // largest value, in line with the endless group of pictures.
        switch (c.codec) {
            case Codec::H264:
                EXPECT_EQ(codec.h264Config.flags, kH264RepeatSpsPps);
                EXPECT_EQ(codec.h264Config.level, NV_ENC_LEVEL_AUTOSELECT);
                EXPECT_EQ(codec.h264Config.idrPeriod, 0xFFFFFFFFu);
                // H.264 keeps the chroma format in a field of its own, while HEVC and AV1 pack the
                // same value 1 into their flags word by a shift.
                EXPECT_EQ(codec.h264Config.chromaFormatIDC, 1u);
                EXPECT_EQ(codec.h264Config.other1[0], test::kFakePresetCodecByte);
                expect_vui(codec.h264Config.h264VUIParameters);
                break;
            case Codec::Hevc:
                EXPECT_EQ(codec.hevcConfig.flags, 1u | kHevcRepeatSpsPps | (1u << kHevcChromaFormatShift));
                EXPECT_EQ(codec.hevcConfig.level, NV_ENC_LEVEL_AUTOSELECT);
                EXPECT_EQ(codec.hevcConfig.idrPeriod, 0xFFFFFFFFu);
                EXPECT_EQ(codec.hevcConfig.other2[0], test::kFakePresetCodecByte);
                expect_vui(codec.hevcConfig.hevcVUIParameters);
                break;
            case Codec::Av1:
                EXPECT_EQ(codec.av1Config.flags, kAv1RepeatSeqHdr | (1u << kAv1ChromaFormatShift));
                EXPECT_EQ(codec.av1Config.level, NV_ENC_LEVEL_AV1_AUTOSELECT);
                EXPECT_EQ(codec.av1Config.idrPeriod, 0xFFFFFFFFu);
                // AV1 has no VUI structure, so the colour values that expect_vui checks for the
                // other codecs are checked here in the codec's own fields.
                EXPECT_EQ(codec.av1Config.colorPrimaries, 1u);
                EXPECT_EQ(codec.av1Config.transferCharacteristics, 1u);
                EXPECT_EQ(codec.av1Config.matrixCoefficients, 1u);
                EXPECT_EQ(codec.av1Config.colorRange, 0u);
                EXPECT_EQ(codec.av1Config.other2[0], test::kFakePresetCodecByte);
                break;
        }

        const NV_ENC_REGISTER_RESOURCE& registered = fake->registered;
        EXPECT_EQ(registered.resourceType, NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX);
        EXPECT_EQ(registered.width, 64u);
        EXPECT_EQ(registered.height, 32u);
        EXPECT_EQ(registered.pitch, 0u);
        EXPECT_EQ(registered.subResourceIndex, 0u);
        // The driver is given the frame target's own texture, not a copy, so what is drawn into
        // the target is what gets encoded.
        EXPECT_EQ(registered.resourceToRegister, target_.texture()->texture);
        EXPECT_EQ(registered.bufferFormat, NV_ENC_BUFFER_FORMAT_ARGB);

        fake->calls[0] = 0;
        // Destroying the encoder must undo the setup in reverse: the bitstream buffer, then the
        // registered texture, then the session that both belong to.
        encoder->reset();
        EXPECT_STREQ(fake->calls, "nvEncDestroyBitstreamBuffer;nvEncUnregisterResource;nvEncDestroyEncoder;");
    }
}

// Values from 1 to 7 map straight to P1 to P7. Values outside that range, here 0 and 9, fall back
// to P1 and do not fail the opening.
TEST_F(Nvenc, PresetsSelectP1ToP7) {
    const std::pair<std::uint32_t, GUID> cases[] = {
        {0, NV_ENC_PRESET_P1_GUID}, {1, NV_ENC_PRESET_P1_GUID}, {2, NV_ENC_PRESET_P2_GUID},
        {3, NV_ENC_PRESET_P3_GUID}, {4, NV_ENC_PRESET_P4_GUID}, {5, NV_ENC_PRESET_P5_GUID},
        {6, NV_ENC_PRESET_P6_GUID}, {7, NV_ENC_PRESET_P7_GUID}, {9, NV_ENC_PRESET_P1_GUID},
    };
    for (const auto& [preset, guid] : cases) {
        SCOPED_TRACE(preset);
        auto encoder = open(Codec::H264, {64, 32, 60, 20000, preset});
        ASSERT_TRUE(encoder) << encoder.error().message;
        // The preset is used twice, in the query for defaults and in the initialisation, and both
        // must agree.
        EXPECT_TRUE(same(fake->preset_guid, guid));
        EXPECT_TRUE(same(fake->init.presetGUID, guid));
    }
}

TEST_F(Nvenc, KeyFramesOnlyOnRequestWithParameterSets) {
    auto encoder = open(Codec::Hevc);
    ASSERT_TRUE(encoder) << encoder.error().message;
    // Requests on the first and last pictures, with two plain ones between them, show that a
    // request holds for one picture and does not stick.
    const bool asks[] = {true, false, false, true};
    for (int i = 0; i < 4; ++i) {
        auto frame = (*encoder)->encode(asks[i]);
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->keyframe, asks[i]);
        ASSERT_EQ(frame->data.size(), 24u);
        EXPECT_EQ(frame->data[4], asks[i] ? 0x65 : 0x41);
        EXPECT_EQ(frame->data[5], i + 1);  // this picture's bytes, copied out of the bitstream
        // A request sets both flags: one forces the IDR picture, the other puts the parameter sets
        // in front of it, so that a decoder can start there. Without a request no flag is set.
        EXPECT_EQ(fake->picture_flags[i], asks[i] ? NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS : 0u);
        // Timestamps are a picture counter that starts at 0, while the fake's payload byte above
        // counts from 1.
        EXPECT_EQ(fake->picture_timestamps[i], static_cast<std::uint64_t>(i));
    }
    const NV_ENC_PIC_PARAMS& picture = fake->last_picture;
    EXPECT_EQ(picture.inputWidth, 64u);
    EXPECT_EQ(picture.inputHeight, 32u);
    EXPECT_EQ(picture.inputPitch, 0u);
    EXPECT_EQ(picture.frameIdx, 0u);
    EXPECT_EQ(picture.inputDuration, 0u);
    EXPECT_EQ(picture.completionEvent, nullptr);
    EXPECT_EQ(picture.bufferFmt, NV_ENC_BUFFER_FORMAT_ARGB);
    EXPECT_EQ(picture.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
    // Four pictures give four of each: the input is mapped and unmapped and the bitstream unlocked
    // per picture, so nothing stays held between calls.
    EXPECT_EQ(fake->maps, 4);
    EXPECT_EQ(fake->unmaps, 4);
    EXPECT_EQ(fake->unlocks, 4);
}

TEST_F(Nvenc, BitrateChangesReconfigureTheRunningEncoder) {
    auto encoder = open(Codec::Av1, {64, 32, 30, 20000, 1});
    ASSERT_TRUE(encoder) << encoder.error().message;
    ASSERT_TRUE((*encoder)->set_bitrate(9000));
    EXPECT_STREQ(fake->wrong_version, "");
    ASSERT_EQ(fake->reconfigures, 1);
    const NV_ENC_RECONFIGURE_PARAMS& reconfigure = fake->reconfigure;
    // With neither a reset nor a forced IDR the stream runs on, and a bitrate change does not cost
    // a large key frame.
    EXPECT_EQ(reconfigure.flags & (kReconfigureResetEncoder | kReconfigureForceIdr), 0u);
    // A reconfiguration carries the complete initialisation parameters, not just the new rate, so
    // codec, size and frame rate must still be those of the opening.
    EXPECT_TRUE(same(reconfigure.reInitEncodeParams.encodeGUID, NV_ENC_CODEC_AV1_GUID));
    EXPECT_EQ(reconfigure.reInitEncodeParams.encodeWidth, 64u);
    EXPECT_EQ(reconfigure.reInitEncodeParams.frameRateNum, 30u);
    const NV_ENC_RC_PARAMS& rc = fake->reconfigure_config.rcParams;
    EXPECT_EQ(rc.rateControlMode, NV_ENC_PARAMS_RC_CBR);
    // 9000 kbps become 9000000 bits per second, and at 30 fps the one-frame buffer is 9000000 / 30
    // = 300000. The buffer has to be recomputed along with the rate.
    EXPECT_EQ(rc.averageBitRate, 9000000u);
    EXPECT_EQ(rc.maxBitRate, 9000000u);
    EXPECT_EQ(rc.vbvBufferSize, 300000u);
    EXPECT_EQ(rc.vbvInitialDelay, 300000u);
    EXPECT_EQ(rc.flags & (kRcEnableLookahead | kRcZeroReorderDelay), kRcZeroReorderDelay);
    EXPECT_EQ(rc.multiPass, NV_ENC_MULTI_PASS_DISABLED);
    // The rest of the configuration is the one the encoder was initialised with.
    EXPECT_EQ(fake->reconfigure_config.encodeCodecConfig.av1Config.level, NV_ENC_LEVEL_AV1_AUTOSELECT);

    // Outside 500..500000: refused before the driver, with its (empty, then set) last error.
    auto refused = (*encoder)->set_bitrate(500001);
    ASSERT_FALSE(refused);
    // The trailing space is expected: the driver's last error is appended after a space even when
    // there is none.
    EXPECT_EQ(refused.error().message, "invalid arguments ");
    std::strcpy(fake->last_error, "bitrate out of range");
    refused = (*encoder)->set_bitrate(499);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid arguments bitrate out of range");
    // The count is still 1 from the accepted change, which shows that neither refused value
    // reached the driver.
    EXPECT_EQ(fake->reconfigures, 1);

    // 8000 kbps is within the range, so this refusal comes from the driver and the message carries
    // its status number.
    fake->fail_step = NvencStep::Reconfigure;
    refused = (*encoder)->set_bitrate(8000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "NVENCSTATUS 8 bitrate out of range");
}

TEST_F(Nvenc, OpeningFailuresNameTheStatusAndTheDriversVersion) {
    // A row changes either the fake driver or the requested configuration and names the full error
    // text. The teardown text is the tail of the call log, which shows both how far the opening
    // got and what it cleaned up.
    struct Case {
        const char* what;
        void (*arrange)(FakeNvencControl&);
        EncoderConfig config;
        std::string error;
        const char* teardown;  // the last calls made
    };
    const EncoderConfig ok{64, 32, 60, 20000, 1};
    // The version query packs its result differently from the session: 0xC1 is major 12 in the
    // high digit and minor 1 in the low one. The rows follow the order of opening. Bad arguments
    // end at the version query, before an instance is made. A failed session open leaves nothing
    // to destroy, while later failures destroy the session, and a failed bitstream buffer first
    // unregisters the texture.
    const Case cases[] = {
        {"driver API 12.1", [](FakeNvencControl& f) { f.max_version = 0xC1; }, ok,
         "open failed: NVIDIA driver too old (needs NVENC API 12.2, driver >= 551.76) (driver API 12.1)",
         "NvEncodeAPIGetMaxSupportedVersion;"},
        {"the version query fails", [](FakeNvencControl& f) { f.max_version_status = 1; }, ok,
         "nvEncodeAPI64.dll has no NVENC entry points", "NvEncodeAPIGetMaxSupportedVersion;"},
        {"another size than the target's",
         [](FakeNvencControl&) {},
         {128, 64, 60, 20000, 1},
         "open failed: the frame target is 64x32, not the configured 128x64",
         "NvEncodeAPIGetMaxSupportedVersion;"},
        {"499 kbps",
         [](FakeNvencControl&) {},
         {64, 32, 60, 499, 1},
         "open failed: invalid arguments (driver API 12.2)",
         "NvEncodeAPIGetMaxSupportedVersion;"},
        {"241 fps",
         [](FakeNvencControl&) {},
         {64, 32, 241, 20000, 1},
         "open failed: invalid arguments (driver API 12.2)",
         "NvEncodeAPIGetMaxSupportedVersion;"},
        {"a missing entry", [](FakeNvencControl& f) { f.omit_reconfigure = true; }, ok,
         "open failed: nvEncodeAPI64.dll has no NVENC entry points (driver API 12.2)", "NvEncodeAPICreateInstance;"},
        {"CreateInstance", [](FakeNvencControl& f) { f.fail_step = NvencStep::CreateInstance; }, ok,
         "open failed: NVENCSTATUS 8 (driver API 12.2)", "NvEncodeAPICreateInstance;"},
        {"OpenEncodeSessionEx", [](FakeNvencControl& f) { f.fail_step = NvencStep::OpenSession; }, ok,
         "open failed: NVENCSTATUS 8 (driver API 12.2)", "nvEncOpenEncodeSessionEx;"},
        {"GetEncodePresetConfigEx", [](FakeNvencControl& f) { f.fail_step = NvencStep::PresetConfig; }, ok,
         "open failed: NVENCSTATUS 8 (driver API 12.2)", "nvEncGetEncodePresetConfigEx;nvEncDestroyEncoder;"},
        {"InitializeEncoder",
         [](FakeNvencControl& f) {
             f.fail_step = NvencStep::Initialize;
             // A status other than the 8 seen in the other rows shows that the number in the
             // message is the driver's and not a fixed text.
             f.fail_status = 21;
         },
         ok, "open failed: NVENCSTATUS 21 (driver API 12.2)", "nvEncInitializeEncoder;nvEncDestroyEncoder;"},
        {"RegisterResource", [](FakeNvencControl& f) { f.fail_step = NvencStep::Register; }, ok,
         "open failed: NVENCSTATUS 8 (driver API 12.2)", "nvEncRegisterResource;nvEncDestroyEncoder;"},
        {"CreateBitstreamBuffer", [](FakeNvencControl& f) { f.fail_step = NvencStep::CreateBitstream; }, ok,
         "open failed: NVENCSTATUS 8 (driver API 12.2)",
         "nvEncCreateBitstreamBuffer;nvEncUnregisterResource;nvEncDestroyEncoder;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(fake->calls, 0, sizeof(fake->calls));
        // The snapshot is taken after the log is cleared and before the row's change, so restoring
        // it at the end of the pass removes both the change and the recorded calls.
        const FakeNvencControl saved = *fake;
        c.arrange(*fake);
        auto encoder = open(Codec::H264, c.config);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().message, c.error);
        const std::string calls = fake->calls;
        // An ends-with check. The length test must come first: with a log shorter than the
        // expected tail the unsigned subtraction would wrap, and compare would throw for a
        // position past the end.
        EXPECT_TRUE(calls.size() >= std::strlen(c.teardown) &&
                    calls.compare(calls.size() - std::strlen(c.teardown), std::string::npos, c.teardown) == 0)
            << calls;
        *fake = saved;
    }
}

TEST_F(Nvenc, EncodingFailuresKeepTheEncoderUsable) {
    auto encoder = open(Codec::H264);
    ASSERT_TRUE(encoder) << encoder.error().message;
    std::strcpy(fake->last_error, "device lost");
    // The three counts are the differences one failing picture makes. They show how far it got and
    // that it released what it had acquired.
    struct Case {
        NvencStep step;
        std::uint32_t size;
        std::string error;
        int maps, unmaps, unlocks;  // added by the failing picture
    };
    // A failed map leaves nothing to unmap. Failures in encoding or locking still unmap the input
    // but have no lock to undo. The last row has no driver failure: the picture is one byte over
    // the 8 MiB capacity, which is found out after locking, so the bitstream must be unlocked too.
    const Case cases[] = {
        {NvencStep::Map, 0, "NVENCSTATUS 8 device lost", 1, 0, 0},
        {NvencStep::Encode, 0, "NVENCSTATUS 8 device lost", 1, 1, 0},
        {NvencStep::Lock, 0, "NVENCSTATUS 8 device lost", 1, 1, 0},
        {NvencStep::None, 8 * 1024 * 1024 + 1, "encoded frame larger than output buffer device lost", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fake->fail_step = c.step;
        fake->bitstream_size = c.size;
        // The counters keep running across rows and also count the successful picture after each
        // failure, so the row's share is measured from here.
        const int maps = fake->maps, unmaps = fake->unmaps, unlocks = fake->unlocks;
        auto frame = (*encoder)->encode(false);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message, c.error);
        EXPECT_EQ(fake->maps - maps, c.maps);
        EXPECT_EQ(fake->unmaps - unmaps, c.unmaps);
        EXPECT_EQ(fake->unlocks - unlocks, c.unlocks);

        fake->fail_step = NvencStep::None;
        fake->bitstream_size = 8 * 1024 * 1024;  // exactly the capacity fits
        // The same encoder must work straight after the failure, without being reopened. A mapping
        // or lock left behind would put this picture at risk.
        auto next = (*encoder)->encode(true);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->data.size(), 8u * 1024 * 1024);
        EXPECT_TRUE(next->keyframe);
    }
}

TEST_F(Nvenc, AnUnsignedDriverIsRefusedBeforeItIsLoaded) {
    // Replace the signed fake by the unsigned build (the test's own reference goes first).
    TearDown();
    const std::wstring path = test::system_directory() + L"\\nvEncodeAPI64.dll";
    const test::InstalledFile unsigned_copy(path, test::fake_file(L"nvEncodeAPI64.dll"));
    ASSERT_TRUE(unsigned_copy.ok());
    auto encoder = open(Codec::H264);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().message, test::utf8(path) + ": invalid or missing signature, refusing to load it");
    // The null handle shows that the library was refused without being mapped into the process. It
    // proves this only because the fixture's own reference was dropped first.
    EXPECT_EQ(GetModuleHandleW(L"nvEncodeAPI64.dll"), nullptr);
    // The framework calls TearDown again after this body, so the pointer from before the first,
    // explicit call is cleared here.
    fake = nullptr;
}

}  // namespace
}  // namespace veilcast
