// The FFmpeg encoders as the session drives them, on the software encoders every machine has;
// the hardware candidates only for their refusal where the machine lacks the device.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/files.hpp"
#include "core/format.hpp"
#include "encoder/encoder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "video/capture.hpp"
#include "encoder/frame_target.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "platform/linux/encoder_x264.hpp"

// libx265 3.5 does not free all of its frame filter's memory when an encoder is closed
// (about 28 kB per encoder here): not ours to report in the sanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace veilcast {
namespace {

constexpr CodecChoice kAuto = CodecChoice::Auto;

Picture make_picture(std::uint32_t width, std::uint32_t height) {
    Picture picture;
    picture.format = PixelFormat::Yuv420p;
    picture.width = width;
    picture.height = height;
    const std::uint32_t chroma_width = (width + 1) / 2;
    const std::uint32_t chroma_height = (height + 1) / 2;
    // Strides wider than the rows, as a compositor may leave them.
    picture.strides = {static_cast<int>(width + 32), static_cast<int>(chroma_width + 16),
                       static_cast<int>(chroma_width + 16)};
    const std::size_t luma = static_cast<std::size_t>(picture.strides[0]) * height;
    const std::size_t chroma = static_cast<std::size_t>(picture.strides[1]) * chroma_height;
    picture.storage.assign(luma + 2 * chroma, 128);
    picture.planes = {picture.storage.data(), picture.storage.data() + luma, picture.storage.data() + luma + chroma};
    return picture;
}

// A moving gradient under fresh noise: every picture differs everywhere, so the encoder has more
// to say than any of the test bitrates allows.
void paint(Picture& picture, std::uint32_t seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<int>(state & 63) - 32;
    };
    for (std::uint32_t plane = 0; plane < 3; ++plane) {
        const std::uint32_t w = plane == 0 ? picture.width : (picture.width + 1) / 2;
        const std::uint32_t h = plane == 0 ? picture.height : (picture.height + 1) / 2;
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* row = picture.planes[plane] + y * picture.strides[plane];
            for (std::uint32_t x = 0; x < w; ++x) {
                const int base = 64 + static_cast<int>((x + y + seed * 3) % 128);
                const int value = base + noise();
                row[x] = static_cast<std::uint8_t>(std::clamp(value, 16, 235));
            }
        }
    }
}

// A different picture altogether: vertical stripes of alternating brightness and colour.
void cut_scene(Picture& picture, std::uint32_t seed) {
    for (std::uint32_t plane = 0; plane < 3; ++plane) {
        const std::uint32_t w = plane == 0 ? picture.width : (picture.width + 1) / 2;
        const std::uint32_t h = plane == 0 ? picture.height : (picture.height + 1) / 2;
        const std::uint32_t stripe = plane == 0 ? 16 : 8;
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* row = picture.planes[plane] + y * picture.strides[plane];
            for (std::uint32_t x = 0; x < w; ++x) {
                row[x] = ((x / stripe + seed / 10) % 2) ? 30 : 220;
            }
        }
    }
}

bool hardware_encoder_present() {
    if (::access("/dev/dri/renderD128", F_OK) == 0) return true;
    void* library = ::dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library) ::dlclose(library);
    return library != nullptr;
}

// Annex-B: the first header byte of every NAL unit.
std::vector<std::uint8_t> nal_headers(ByteView data) {
    std::vector<std::uint8_t> headers;
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            headers.push_back(data[i + 3]);
            i += 2;
        }
    }
    return headers;
}

std::vector<int> h264_nal_types(ByteView data) {
    std::vector<int> types;
    for (auto header : nal_headers(data)) types.push_back(header & 0x1F);
    return types;
}

std::vector<int> hevc_nal_types(ByteView data) {
    std::vector<int> types;
    for (auto header : nal_headers(data)) types.push_back((header >> 1) & 0x3F);
    return types;
}

// AV1 low-overhead format: the type of every OBU (each carries its size).
std::vector<int> av1_obu_types(ByteView data) {
    std::vector<int> types;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint8_t header = data[pos++];
        types.push_back((header >> 3) & 0x0F);
        if (header & 0x04) ++pos;     // extension header
        if (!(header & 0x02)) break;  // no size: the rest is this OBU
        std::uint64_t size = 0;
        for (int shift = 0; pos < data.size(); shift += 7) {
            const std::uint8_t byte = data[pos++];
            size |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        pos += size;
    }
    return types;
}

bool contains(const std::vector<int>& values, int value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// x264's slice threads cut a picture into several slices: every NAL unit must be of this type.
bool all_of_type(const std::vector<int>& values, int value) {
    return !values.empty() && std::all_of(values.begin(), values.end(), [value](int v) { return v == value; });
}

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

class FfmpegEncoderTest : public ::testing::Test {
protected:
    void use_picture(std::uint32_t width, std::uint32_t height) {
        picture_ = make_picture(width, height);
        paint(picture_, 0);
    }

    Result<std::unique_ptr<Encoder>> open(const std::optional<std::string>& override_name, CodecChoice codec_choice) {
        const auto candidates = platform_encoder_candidates(0, config_);
        const FrameTargetSource targets = [this](FrameFormat format) -> Result<FrameTarget> {
            if (!(format == kCpuFrameFormat)) return make_error("not a CPU picture");
            return FrameTarget(PictureTarget{&picture_}, nullptr);
        };
        return open_encoder(candidates, targets, override_name, codec_choice);
    }

    // Opens the software encoder for `codec`, or skips when this FFmpeg lacks it.
    std::unique_ptr<Encoder> open_software(Codec codec) {
        auto encoder = open(std::string("software"), codec_choice_of(codec));
        if (!encoder && encoder.error().message.find("is not in this FFmpeg build") != std::string::npos) {
            skipped_ = encoder.error().message;
            return nullptr;
        }
        EXPECT_TRUE(encoder) << encoder.error().message;
        return encoder ? std::move(encoder).value() : nullptr;
    }

    // Encodes `count` fresh pictures and returns their average size.
    double average_size(Encoder& encoder, int count, std::uint32_t& seed) {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            paint(picture_, ++seed);
            auto frame = encoder.encode(false);
            EXPECT_TRUE(frame) << frame.error().message;
            if (frame) total += frame->data.size();
        }
        return static_cast<double>(total) / count;
    }

    EncoderConfig config_{640, 360, 30, 2000, 1};
    Picture picture_ = make_picture(640, 360);
    std::string skipped_;
};

// Ends a test without an encoder: skipped when this FFmpeg lacks it (other failures were reported).
#define SKIP_IF_MISSING(encoder)                             \
    do {                                                     \
        if (!(encoder)) {                                    \
            if (!skipped_.empty()) GTEST_SKIP() << skipped_; \
            return;                                          \
        }                                                    \
    } while (0)

TEST_F(FfmpegEncoderTest, AutoWithoutHardwareOpensX264) {
    if (hardware_encoder_present()) GTEST_SKIP() << "a hardware encoder comes first here";
    auto encoder = open(std::nullopt, kAuto);
    ASSERT_TRUE(encoder) << encoder.error().message;
    EXPECT_EQ((*encoder)->name(), "libx264");
    EXPECT_EQ((*encoder)->codec(), Codec::H264);
}

TEST_F(FfmpegEncoderTest, HardwareCandidatesWithoutTheirDeviceFailWithTheirTexts) {
    if (hardware_encoder_present()) GTEST_SKIP() << "this machine has a hardware encoder";
    auto vaapi = open(std::string("VAAPI"), CodecChoice::H264);
    ASSERT_FALSE(vaapi);
    EXPECT_EQ(vaapi.error().message, "no usable encoder (vaapi H264: no render node (/dev/dri/renderD128...))");
    auto nvenc = open(std::string("nvenc"), CodecChoice::Hevc);
    ASSERT_FALSE(nvenc);
    EXPECT_EQ(nvenc.error().message,
              "no usable encoder (nvenc Hevc: libnvidia-encode.so.1 not found (no NVIDIA "
              "driver))");
}

TEST_F(FfmpegEncoderTest, H264KeyFrameOnRequestIsAnIdrWithItsParameterSets) {
    auto encoder = open_software(Codec::H264);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name(), "libx264");

    // The probe's key frame is gone: the first frame is what was asked for.
    auto first = encoder->encode(false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->keyframe);
    EXPECT_TRUE(all_of_type(h264_nal_types(first->data), 1));

    paint(picture_, 1);
    auto key = encoder->encode(true);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_TRUE(key->keyframe);
    const auto types = h264_nal_types(key->data);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);  // SPS
    EXPECT_EQ(types[1], 8);  // PPS
    EXPECT_TRUE(all_of_type(std::vector<int>(types.begin() + 2, types.end()), 5));

    paint(picture_, 2);
    auto next = encoder->encode(false);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE(next->keyframe);
    EXPECT_TRUE(all_of_type(h264_nal_types(next->data), 1));
}

TEST_F(FfmpegEncoderTest, H264KeyFramesCloseTogetherOrApartAreIdrsAndTheirPFramesFollow) {
    // Key frames a second apart get a fresh rate buffer (x264 opened again), closer ones the
    // running encoder's: every one must be SPS, PPS and IDR slices only (no SEI of a fresh x264),
    // and the pictures after each must be P pictures again.
    auto encoder = open_software(Codec::H264);
    ASSERT_TRUE(encoder);
    const std::vector<std::uint32_t> keys = {1, 5, 70, 72, 140};
    for (std::uint32_t i = 1; i <= 145; ++i) {
        paint(picture_, i);
        const bool asked = std::find(keys.begin(), keys.end(), i) != keys.end();
        auto frame = encoder->encode(asked);
        ASSERT_TRUE(frame) << frame.error().message;
        ASSERT_EQ(frame->keyframe, asked) << "picture " << i;
        const auto types = h264_nal_types(frame->data);
        if (asked) {
            ASSERT_GE(types.size(), 3u) << "picture " << i;
            EXPECT_EQ(types[0], 7) << "picture " << i;
            EXPECT_EQ(types[1], 8) << "picture " << i;
            EXPECT_TRUE(all_of_type(std::vector<int>(types.begin() + 2, types.end()), 5)) << "picture " << i;
        } else {
            EXPECT_TRUE(all_of_type(types, 1)) << "picture " << i;
        }
    }
}

TEST_F(FfmpegEncoderTest, H264LargeKeyFramesStayWithinHalfASecondAndTheirPFramesWithinTwoFrames) {
    // Fresh noise asks for more than any budget: a key frame from a freshly opened x264 may take
    // up to half a second of the rate, far more than a P picture, and the P pictures after it
    // must be back in their two-frame buffer, also when a still picture let the buffer fill up
    // before a sudden change.
    auto encoder = open_software(Codec::H264);
    ASSERT_TRUE(encoder);
    const double frame_bytes = config_.bitrate_kbps * 1000.0 / 8 / config_.fps;
    const std::vector<std::uint32_t> keys = {1, 40};  // more than a second apart: both large
    for (std::uint32_t i = 1; i <= 80; ++i) {
        const bool still = i % 39 > 1 && i % 39 < 20;  // after each key frame
        if (!still) paint(picture_, i);
        const bool asked = std::find(keys.begin(), keys.end(), i) != keys.end();
        auto frame = encoder->encode(asked);
        ASSERT_TRUE(frame) << frame.error().message;
        ASSERT_EQ(frame->keyframe, asked) << "picture " << i;
        const double size = static_cast<double>(frame->data.size());
        if (asked) {
            EXPECT_GT(size, 4 * frame_bytes) << "picture " << i;
            EXPECT_LE(size, 1.05 * frame_bytes * config_.fps / 2) << "picture " << i;
        } else {
            EXPECT_LE(size, 1.25 * 2 * frame_bytes) << "picture " << i;
        }
    }
}

TEST_F(FfmpegEncoderTest, NoKeyFrameComesUnasked) {
    config_.preset = 3;  // x264 veryfast: scene-cut detection is on unless turned off
    auto encoder = open_software(Codec::H264);
    ASSERT_TRUE(encoder);
    // More pictures than a default GOP, with a cut to another scene every tenth picture.
    for (std::uint32_t i = 1; i <= 300; ++i) {
        paint(picture_, i);
        if (i % 10 == 0) cut_scene(picture_, i);
        auto frame = encoder->encode(false);
        ASSERT_TRUE(frame) << frame.error().message;
        ASSERT_FALSE(frame->keyframe) << "picture " << i;
        ASSERT_FALSE(contains(h264_nal_types(frame->data), 5)) << "picture " << i;
    }
}

TEST_F(FfmpegEncoderTest, HevcOnlyWhenAskedForAndItsKeyFramesAreIdr) {
    auto encoder = open_software(Codec::Hevc);
    SKIP_IF_MISSING(encoder);
    EXPECT_EQ(encoder->name(), "FFmpeg libx265");
    EXPECT_EQ(encoder->codec(), Codec::Hevc);

    auto first = encoder->encode(false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->keyframe);

    paint(picture_, 1);
    auto key = encoder->encode(true);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_TRUE(key->keyframe);
    const auto types = hevc_nal_types(key->data);
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
    bool idr = false;
    for (int type : types) {
        if (type < 32) {
            EXPECT_TRUE(type == 19 || type == 20) << "slice NAL type " << type;
            idr = true;
        }
    }
    EXPECT_TRUE(idr);

    paint(picture_, 2);
    auto next = encoder->encode(false);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE(next->keyframe);
    for (int type : hevc_nal_types(next->data)) EXPECT_LT(type, 16) << "NAL type " << type;
}

TEST_F(FfmpegEncoderTest, Av1OnlyWhenAskedForAndItsKeyFramesCarryTheSequenceHeader) {
    auto encoder = open_software(Codec::Av1);
    SKIP_IF_MISSING(encoder);
    EXPECT_EQ(encoder->name(), "FFmpeg libaom-av1");

    auto first = encoder->encode(false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->keyframe);
    EXPECT_FALSE(contains(av1_obu_types(first->data), 1));

    paint(picture_, 1);
    auto key = encoder->encode(true);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_TRUE(key->keyframe);
    EXPECT_TRUE(contains(av1_obu_types(key->data), 1));  // OBU_SEQUENCE_HEADER
}

TEST(X264Hints, MacroblocksNoChangeTouchesAreConstant) {
    // 40 x 20 pixels: 3 x 2 macroblocks, the last column and row partly outside the picture.
    struct Case {
        std::vector<PictureRect> changed;
        std::vector<std::uint8_t> flags;
    };
    const std::vector<Case> cases = {
        {{}, {1, 1, 1, 1, 1, 1}},
        {{{15, 15, 17, 17}}, {0, 0, 1, 0, 0, 1}},                // one pixel into each of four
        {{{16, 0, 32, 16}}, {1, 0, 1, 1, 1, 1}},                 // exactly one macroblock
        {{{39, 19, 40, 20}}, {1, 1, 1, 1, 1, 0}},                // the last pixel
        {{{30, 10, 30, 18}, {5, 5, 2, 9}}, {1, 1, 1, 1, 1, 1}},  // empty ones
        {{{0, 18, 100, 100}}, {1, 1, 1, 0, 0, 0}},               // beyond the picture: clipped
        {{{0, 0, 8, 8}, {33, 17, 34, 18}}, {0, 1, 1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> flags;
        mark_constant_macroblocks(40, 20, c.changed, flags);
        EXPECT_EQ(flags, c.flags) << testing::PrintToString(c.changed.size());
    }
}

// The composition's changes reach x264: macroblocks it left alone are skipped, so claiming
// "nothing changed" over a picture that changed everywhere gives an almost empty P picture;
// a composition the encoder did not see, a whole composition or a key frame encode it all.
// x264 skips a hinted macroblock only where that loses no quality (its reference was coded at
// no coarser a quantizer), so each step starts from a still picture that x264 refined fully.
TEST_F(FfmpegEncoderTest, H264SkipsTheMacroblocksTheCompositionLeftAlone) {
    auto encoder = open_software(Codec::H264);
    ASSERT_TRUE(encoder);
    std::uint32_t seed = 0;
    const auto compose = [&](std::uint64_t step, bool whole, std::vector<PictureRect> rects) {
        picture_.changes.composition += step;
        picture_.changes.whole = whole;
        picture_.changes.rects = std::move(rects);
    };
    const double frame_bytes = config_.bitrate_kbps * 1000.0 / 8 / config_.fps;
    struct Step {
        const char* what;
        std::uint64_t step;
        bool whole;
        std::vector<PictureRect> rects;
        bool keyframe;
        bool small;
    };
    const std::vector<Step> steps = {
        {"nothing changed", 1, false, {}, false, true},
        {"a composition missed", 2, false, {}, false, false},
        {"a whole composition", 1, true, {}, false, false},
        {"one rectangle", 1, false, {{0, 0, 640, 180}}, false, false},
        {"a key frame", 1, false, {}, true, false},
        {"nothing changed again", 1, false, {}, false, true},
    };
    for (const Step& step : steps) {
        // x264 skips a macroblock marked constant only where its reference was coded no coarser
        // than this picture's quantizer; when the rate control gives this picture a finer one
        // (about one run in twenty after a key frame), x264 codes most of a hinted picture
        // again. A small step gets three tries, each after its own still spell, so hints that
        // never take effect still fail.
        double size = 0;
        for (int attempt = 0; attempt < (step.small ? 3 : 1); ++attempt) {
            for (int i = 0; i < 60; ++i) {  // still
                compose(1, true, {});
                auto frame = encoder->encode(false);
                ASSERT_TRUE(frame) << frame.error().message;
            }
            paint(picture_, ++seed);
            compose(step.step, step.whole, step.rects);
            auto frame = encoder->encode(step.keyframe);
            ASSERT_TRUE(frame) << frame.error().message;
            EXPECT_EQ(frame->keyframe, step.keyframe) << step.what;
            size = static_cast<double>(frame->data.size());
            if (!step.small || size < 0.05 * frame_bytes) break;
        }
        if (step.small) {
            EXPECT_LT(size, 0.05 * frame_bytes) << step.what;
        } else {
            EXPECT_GT(size, 0.4 * frame_bytes) << step.what;
        }
    }
}

class FfmpegEncoderBitrate : public FfmpegEncoderTest, public ::testing::WithParamInterface<Codec> {};

// Through the running encoder's rate control or a reopening: either way the frames follow.
TEST_P(FfmpegEncoderBitrate, SetBitrateChangesTheFrameSize) {
    config_.bitrate_kbps = 4000;
    auto encoder = open_software(GetParam());
    SKIP_IF_MISSING(encoder);
    std::uint32_t seed = 0;
    average_size(*encoder, 10, seed);  // settle
    const double high = average_size(*encoder, 30, seed);

    ASSERT_TRUE(encoder->set_bitrate(1000));
    average_size(*encoder, 10, seed);
    const double low = average_size(*encoder, 30, seed);

    ASSERT_TRUE(encoder->set_bitrate(4000));
    average_size(*encoder, 10, seed);
    const double high_again = average_size(*encoder, 30, seed);

    // 4000 kbit/s at 30 fps is about 16.7 kB per frame, 1000 kbit/s about 4.2 kB.
    EXPECT_LT(low * 2, high) << "low " << low << " high " << high;
    EXPECT_LT(low * 2, high_again) << "low " << low << " high again " << high_again;
    EXPECT_NEAR(high, 4000 * 1000 / 8 / 30.0, 4000 * 1000 / 8 / 30.0 * 0.3);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegEncoderBitrate, ::testing::Values(Codec::H264, Codec::Hevc, Codec::Av1),
                         [](const auto& param) { return std::string(codec_enumerator_name(param.param)); });

TEST_F(FfmpegEncoderTest, SetBitrateOutOfRangeIsRefused) {
    auto encoder = open_software(Codec::H264);
    ASSERT_TRUE(encoder);
    for (std::uint32_t kbps : {0u, 499u, 500001u}) {
        auto status = encoder->set_bitrate(kbps);
        ASSERT_FALSE(status) << kbps;
        EXPECT_EQ(status.error().message, "invalid arguments");
    }
    EXPECT_TRUE(encoder->encode(false));
}

TEST_F(FfmpegEncoderTest, PictureOfAnotherSizeIsRefused) {
    use_picture(320, 180);
    auto refused = open(std::string("software"), CodecChoice::H264);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "no usable encoder (software H264: the picture is 320x180, the encoder was "
              "opened for 640x360)");

    // A picture that changes its size under a running encoder is not read.
    use_picture(640, 360);
    auto encoder = open(std::string("software"), CodecChoice::H264);
    ASSERT_TRUE(encoder) << encoder.error().message;
    use_picture(1280, 720);
    auto frame = (*encoder)->encode(false);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "the picture is 1280x720, the encoder was opened for 640x360");
}

TEST_F(FfmpegEncoderTest, InvalidConfigIsRefused) {
    config_.fps = 0;
    auto encoder = open(std::string("software"), CodecChoice::H264);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().message, "no usable encoder (software H264: invalid arguments)");
}

class FfmpegEncoderDecode : public FfmpegEncoderTest, public ::testing::WithParamInterface<Codec> {};

// The stream as the headset would receive it, bitrate change included, decodes frame by frame,
// with BT.709 limited range signalled.
TEST_P(FfmpegEncoderDecode, ThirtyFramesDecode) {
    const auto ffprobe = find_program("ffprobe");
    if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed";
    auto encoder = open_software(GetParam());
    SKIP_IF_MISSING(encoder);

    test::TempDir dir;
    const std::string path = dir.file(GetParam() == Codec::H264 ? "stream.h264" : "stream.hevc");
    {
        std::ofstream out(path, std::ios::binary);
        for (std::uint32_t i = 0; i < 30; ++i) {
            if (i == 15) {
                ASSERT_TRUE(encoder->set_bitrate(1000));
            }
            paint(picture_, i);
            auto frame = encoder->encode(i == 0 || i == 20);
            ASSERT_TRUE(frame) << frame.error().message;
            out.write(reinterpret_cast<const char*>(frame->data.data()),
                      static_cast<std::streamsize>(frame->data.size()));
        }
    }

    const auto result =
        test::run_process(*ffprobe, {"-v", "error", "-count_frames", "-show_entries",
                                     "stream=nb_read_frames,width,height,color_range,color_space,color_transfer,"
                                     "color_primaries",
                                     "-of", "default=noprint_wrappers=1", path});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::map<std::string, std::string> fields;
    std::stringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(fields["nb_read_frames"], "30") << result.out;
    EXPECT_EQ(fields["width"], "640");
    EXPECT_EQ(fields["height"], "360");
    EXPECT_EQ(fields["color_range"], "tv");
    EXPECT_EQ(fields["color_space"], "bt709");
    EXPECT_EQ(fields["color_transfer"], "bt709");
    EXPECT_EQ(fields["color_primaries"], "bt709");
}

// A desktop's key frame (text-like marks over a gradient) decodes close to the picture: with
// x264's dead zone left on for intra blocks, the same key frame (81 kB at 2 Mbit/s) comes out at
// 47.6 dB instead of 48.9 dB.
TEST_F(FfmpegEncoderTest, H264KeyFramesOfADesktopAreSharp) {
    const auto ffmpeg = find_program("ffmpeg");
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
    auto encoder = open_software(Codec::H264);
    ASSERT_TRUE(encoder);
    // Lines of words 48 pixels apart, each word's strokes a fixed pattern of 2-pixel columns.
    const auto hash = [](std::uint32_t v) {
        v ^= v >> 16;
        v *= 0x7feb352dU;
        v ^= v >> 15;
        return v;
    };
    for (std::uint32_t y = 0; y < picture_.height; ++y) {
        std::uint8_t* row = picture_.planes[0] + y * picture_.strides[0];
        for (std::uint32_t x = 0; x < picture_.width; ++x) {
            const std::uint32_t line = y / 18, in_line = y % 18, word = x / 48, in_word = x % 48;
            const bool mark = in_line >= 4 && in_line < 14 && (hash(word * 131 + line) & 3) != 0 && in_word < 40 &&
                              (hash(x / 2 * 7919 + y * 104729) & 1);
            row[x] = static_cast<std::uint8_t>(mark ? 40 : 160 + x * 60 / picture_.width);
        }
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder->encode(false));
    auto key = encoder->encode(true);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE(key->keyframe);

    test::TempDir dir;
    const std::string stream = dir.file("key.h264"), decoded = dir.file("key.y");
    ASSERT_TRUE(write_file(stream, key->data, Privacy::Default));
    const auto result = test::run_process(
        *ffmpeg, {"-v", "error", "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-frames:v", "1", decoded});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto luma = read_file(decoded);
    ASSERT_TRUE(luma);
    ASSERT_EQ(luma->size(), std::size_t{picture_.width} * picture_.height * 3 / 2);
    double squared = 0;
    for (std::uint32_t y = 0; y < picture_.height; ++y) {
        for (std::uint32_t x = 0; x < picture_.width; ++x) {
            const double d = double((*luma)[y * picture_.width + x]) - picture_.planes[0][y * picture_.strides[0] + x];
            squared += d * d;
        }
    }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (double(picture_.width) * picture_.height)));
    EXPECT_GE(psnr, 48.3) << key->data.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegEncoderDecode, ::testing::Values(Codec::H264, Codec::Hevc),
                         [](const auto& param) { return std::string(codec_enumerator_name(param.param)); });

}  // namespace
}  // namespace veilcast
