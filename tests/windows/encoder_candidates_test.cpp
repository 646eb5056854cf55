// The Windows encoder choice: NVENC on NVIDIA adapters, then Media Foundation (which under Wine
// lists no encoder for real), the --encoder names, and the joined failure texts, with the fake
// NVENC installed through verified loading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "encoder/encoder.hpp"
#include "windows/fake_nvenc_fixture.hpp"

namespace veilcast {
namespace {

using Candidates = test::FakeNvencTest;

// PCI vendor ids, passed in directly so that no matching GPU has to be present.
constexpr std::uint32_t kNvidia = 0x10DE, kAmd = 0x1002, kIntel = 0x8086;

// With no override and CodecChoice::Auto the first attempt succeeds and the search stops there:
// the single recorded request shows that no later candidate asked for a frame target.
TEST_F(Candidates, AutoOnNvidiaOpensNvencAv1First) {
    const auto candidates = platform_encoder_candidates(kNvidia, {64, 32, 60, 20000, 1});
    std::vector<FrameFormat> asked;
    const FrameTargetSource targets = [&](FrameFormat format) -> Result<FrameTarget> {
        asked.push_back(format);
        return target_;
    };
    auto encoder = open_encoder(candidates, targets, std::nullopt, CodecChoice::Auto);
    ASSERT_TRUE(encoder) << encoder.error().message;
    EXPECT_EQ((*encoder)->name(), "NVENC");
    EXPECT_EQ((*encoder)->codec(), Codec::Av1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra}));
    EXPECT_EQ(fake->pictures, 1);  // the probe key frame
    // The probe picture must be a forced IDR that carries its parameter sets, so it can be decoded
    // with nothing before it.
    EXPECT_EQ(fake->picture_flags[0], nvenc::NV_ENC_PIC_FLAG_FORCEIDR | nvenc::NV_ENC_PIC_FLAG_OUTPUT_SPSPPS);
}

TEST_F(Candidates, TheOverrideAndTheVendorChooseWhatIsTried) {
    const FrameTargetSource targets = [&](FrameFormat) -> Result<FrameTarget> { return target_; };
    fake->max_version = 0xC1;  // every NVENC attempt fails, with its text
    const std::string too_old =
        "open failed: NVIDIA driver too old (needs NVENC API 12.2, driver >= 551.76) (driver API 12.1)";
    // Wine lists no hardware encoder transform: Media Foundation fails for real.
    const auto no_mft = [](const char* codec) {
        return std::string("media foundation: ") + codec + ": no hardware MFT on this GPU";
    };
    struct Case {
        std::uint32_t vendor;
        std::optional<std::string> override_name;
        CodecChoice codec;
        std::string error;
    };
    const Case cases[] = {
        {kNvidia, std::nullopt, CodecChoice::Auto,
         "no usable hardware encoder (nvenc Av1: " + too_old + "; " + no_mft("Av1") + "; nvenc Hevc: " + too_old +
             "; " + no_mft("Hevc") + "; nvenc H264: " + too_old + "; " + no_mft("H264") + ")"},
        {kNvidia, "NVENC", CodecChoice::H264, "no usable hardware encoder (nvenc H264: " + too_old + ")"},
        {kAmd, "nvenc", CodecChoice::Hevc, "no usable hardware encoder (nvenc Hevc: " + too_old + ")"},
        {kAmd, std::nullopt, CodecChoice::Auto,
         "no usable hardware encoder (" + no_mft("Av1") + "; " + no_mft("Hevc") + "; " + no_mft("H264") + ")"},
        {kIntel, std::nullopt, CodecChoice::H264, "no usable hardware encoder (" + no_mft("H264") + ")"},
        {kNvidia, "Mf", CodecChoice::Av1, "no usable hardware encoder (" + no_mft("Av1") + ")"},
        {kNvidia, "foo", CodecChoice::Auto, "no usable hardware encoder ()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto candidates = platform_encoder_candidates(c.vendor, {64, 32, 60, 20000, 1});
        auto encoder = open_encoder(candidates, targets, c.override_name, c.codec);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().message, c.error);
    }
}

TEST_F(Candidates, AProbeThatFailsIsThatAttemptsFailure) {
    const FrameTargetSource targets = [&](FrameFormat) -> Result<FrameTarget> { return target_; };
    fake->fail_step = test::NvencStep::Lock;
    std::strcpy(fake->last_error, "no picture");
    const auto candidates = platform_encoder_candidates(kNvidia, {64, 32, 60, 20000, 1});
    auto encoder = open_encoder(candidates, targets, std::nullopt, CodecChoice::H264);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().message,
              "no usable hardware encoder (nvenc H264: NVENCSTATUS 8 no picture; media foundation: H264: no hardware "
              "MFT on this GPU)");
}

}  // namespace
}  // namespace veilcast
