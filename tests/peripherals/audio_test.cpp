/*
 * Checks the audio path from a device's wave format to encrypted datagrams, using literal tables,
 * a scripted capture and UDP sockets on loopback. The first tests follow a format into per-channel
 * stereo gains, then samples through those gains into 16-bit stereo, then stereo frames into
 * numbered chunks that also carry the chunk from two places earlier. The fixture tests run the
 * whole loop on its own thread and decode what it sends, so the endpoint, the sound switch and the
 * capture's counters are shared between that thread and the test. In those tests the capture, the
 * timing and the switch must be set up before the loop starts, and the loop must be joined before
 * they go away. The last tests cover the one-shot probe and, on Windows, the real playback device.
 */
#include "peripherals/audio.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/threads.hpp"
#include "net/send_path.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;

// ---- Formats -------------------------------------------------------------------------------

WaveFormat plain(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, std::uint32_t rate = 48000) {
    WaveFormat format;
    format.format_tag = tag;
    format.channels = channels;
    format.sample_rate = rate;
    format.bits_per_sample = bits;
    // Bytes per frame: 2 channels of 16 bits give 2 * 16 / 8 = 4. The sub-format and channel mask
    // keep their defaults, which is what a format without an extension looks like.
    format.block_align = static_cast<std::uint16_t>(channels * bits / 8);
    return format;
}

WaveFormat extensible(const Guid& sub_format, std::uint16_t channels, std::uint16_t bits, std::uint32_t mask,
                      std::uint32_t rate = 48000) {
    // The extensible tag says nothing about the sample type, so the sub-format set below is what
    // separates integer from float samples.
    WaveFormat format = plain(kWaveFormatExtensible, channels, bits, rate);
    format.sub_format = sub_format;
    format.channel_mask = mask;
    return format;
}

// Each set bit is one speaker position, and channels are assigned to the set bits from the lowest
// upwards. The sixth channel of this mask therefore belongs to bit 5.
constexpr std::uint32_t kMask51 = 0x3F;   // FL FR FC LFE BL BR
constexpr std::uint32_t kMask71 = 0x63F;  // FL FR FC LFE BL BR SL SR
// Bits 0 to 3 plus bits 9 and 10: the surround pair sits at the side positions instead of the back
// positions, bits 4 and 5. The expected gains are the same for both layouts.
constexpr std::uint32_t kMask51Side = 0x60F;

// One format and the sample type it must be read as. An empty expectation means that the format
// has to be refused as a whole.
struct SampleTypeCase {
    const char* name;
    WaveFormat format;
    std::optional<SampleFormat> expected;
};

TEST(AudioMixFormat, SampleTypeFromTagSubFormatAndBits) {
    // One flipped bit in the last byte of the identifier must be enough for a refusal, so a
    // comparison that looked at just the leading fields would fail here.
    Guid other_subtype = kSubtypePcm;
    other_subtype.data4[7] ^= 1;
    const SampleTypeCase cases[] = {
        {"PCM 16", plain(kWaveFormatPcm, 2, 16), SampleFormat::I16},
        {"PCM 8", plain(kWaveFormatPcm, 2, 8), std::nullopt},
        {"PCM 32 without extension", plain(kWaveFormatPcm, 2, 32), std::nullopt},
        {"float 32", plain(kWaveFormatIeeeFloat, 2, 32), SampleFormat::F32},
        {"float 64", plain(kWaveFormatIeeeFloat, 2, 64), std::nullopt},
        {"extensible PCM 16", extensible(kSubtypePcm, 2, 16, 0x3), SampleFormat::I16},
        {"extensible PCM 24", extensible(kSubtypePcm, 2, 24, 0x3), std::nullopt},
        {"extensible PCM 32", extensible(kSubtypePcm, 2, 32, 0x3), SampleFormat::I32},
        {"extensible float 32", extensible(kSubtypeIeeeFloat, 8, 32, kMask71), SampleFormat::F32},
        {"extensible float 16", extensible(kSubtypeIeeeFloat, 2, 16, 0x3), std::nullopt},
        {"extensible other subtype", extensible(other_subtype, 2, 16, 0x3), std::nullopt},
        {"ADPCM tag", plain(0x0002, 2, 16), std::nullopt},
        {"no channels", plain(kWaveFormatIeeeFloat, 0, 32), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto mix = read_mix_format(c.format);
        ASSERT_EQ(mix.has_value(), c.expected.has_value()) << c.name;
        // The assertion above has already matched the refusal with the expectation, and a refused
        // format has no fields to compare.
        if (!mix) continue;
        EXPECT_EQ(mix->format, *c.expected) << c.name;
        EXPECT_EQ(mix->channels, c.format.channels) << c.name;
        EXPECT_EQ(mix->sample_rate, c.format.sample_rate) << c.name;
        // There is one gain per channel even for channels that end up unheard, because the
        // conversion pairs gains with samples by position.
        EXPECT_EQ(mix->gains.size(), c.format.channels) << c.name;
    }
}

// The rows are given in channel order, so row i belongs to sample i of a frame.
struct GainCase {
    const char* name;
    WaveFormat format;
    std::vector<StereoGain> raw;  // the table rows before normalisation
};

// The table holds gains before scaling, and the loop below works out the scaled ones. A format
// with one or two channels has fixed rows whatever its mask says. With more channels the mask
// picks the rows, lowest bit first: 0x1C0 sets bits 6, 7 and 8, hence three rows. Without a mask
// the first two channels are left and right and the others are dropped.
TEST(AudioMixFormat, DownMixRowsAndNormalisation) {
    const float c = 0.7071f;
    const GainCase cases[] = {
        {"mono", plain(kWaveFormatIeeeFloat, 1, 32), {{1, 1}}},
        {"stereo", plain(kWaveFormatIeeeFloat, 2, 32), {{1, 0}, {0, 1}}},
        {"four channels without a mask", extensible(kSubtypeIeeeFloat, 4, 32, 0), {{1, 0}, {0, 1}, {0, 0}, {0, 0}}},
        {"three plain channels", plain(kWaveFormatPcm, 3, 16), {{1, 0}, {0, 1}, {0, 0}}},
        {"stereo mask is not looked at", extensible(kSubtypeIeeeFloat, 2, 32, kSpeakerFrontCenter), {{1, 0}, {0, 1}}},
        {"5.1", extensible(kSubtypeIeeeFloat, 6, 32, kMask51), {{1, 0}, {0, 1}, {c, c}, {0, 0}, {c, 0}, {0, c}}},
        {"5.1 with side speakers",
         extensible(kSubtypeIeeeFloat, 6, 32, kMask51Side),
         {{1, 0}, {0, 1}, {c, c}, {0, 0}, {c, 0}, {0, c}}},
        {"7.1",
         extensible(kSubtypeIeeeFloat, 8, 32, kMask71),
         {{1, 0}, {0, 1}, {c, c}, {0, 0}, {c, 0}, {0, c}, {c, 0}, {0, c}}},
        {"centre-of-front and back centre",
         extensible(kSubtypePcm, 3, 16, 0x1C0),
         {{0.9239f, 0.3827f}, {0.3827f, 0.9239f}, {0.5f, 0.5f}}},
        {"more channels than mask bits", extensible(kSubtypePcm, 5, 16, 0x7), {{1, 0}, {0, 1}, {c, c}, {0, 0}, {0, 0}}},
        {"more mask bits than channels", extensible(kSubtypePcm, 3, 16, kMask71), {{1, 0}, {0, 1}, {c, c}}},
        {"bits beyond the table give no row",
         extensible(kSubtypePcm, 4, 16, 0x803 | 0x1000),
         {{1, 0}, {0, 1}, {0, 0}, {0, 0}}},
    };
    for (const auto& gc : cases) {
        const auto mix = read_mix_format(gc.format);
        ASSERT_TRUE(mix.has_value()) << gc.name;
        ASSERT_EQ(mix->gains.size(), gc.raw.size()) << gc.name;
        float left = 0;
        float right = 0;
        // Each side's sum is the loudest that side can get when every channel is at full scale, so
        // it is what the scaling has to bring down to 1.
        for (const auto& g : gc.raw) {
            left += g.left;
            right += g.right;
        }
        // Both sides share the larger sum, so the balance between them is kept. The floor of 1
        // stops quiet layouts from being amplified. Plain stereo sums to 1 and stays as it is,
        // while 7.1 sums to 1 + 3 * 0.7071 = 3.1213 and is divided by that.
        const float divisor = std::max({left, right, 1.0f});
        for (std::size_t i = 0; i < gc.raw.size(); ++i) {
            EXPECT_FLOAT_EQ(mix->gains[i].left, gc.raw[i].left / divisor) << gc.name << " channel " << i;
            EXPECT_FLOAT_EQ(mix->gains[i].right, gc.raw[i].right / divisor) << gc.name << " channel " << i;
        }
    }
}

// Uses written-out numbers instead of the summing loop of the previous test, so that a mistake in
// that loop cannot hide one in the code. Front, centre and one surround give 1 + 0.7071 + 0.7071 =
// 2.4142 for each side.
TEST(AudioMixFormat, FivePointOneIsDividedByItsSideSum) {
    const auto mix = read_mix_format(extensible(kSubtypeIeeeFloat, 6, 32, kMask51));
    ASSERT_TRUE(mix.has_value());
    EXPECT_NEAR(mix->gains[0].left, 1.0f / 2.4142f, 1e-6f);
    EXPECT_NEAR(mix->gains[2].right, 0.7071f / 2.4142f, 1e-6f);
    float left = 0;
    float right = 0;
    for (const auto& g : mix->gains) {
        left += g.left;
        right += g.right;
    }
    // After scaling each side adds up to 1, which is what keeps a frame with every channel at full
    // scale from clipping.
    EXPECT_NEAR(left, 1.0f, 1e-6f);
    EXPECT_NEAR(right, 1.0f, 1e-6f);
}

// Builds the little-endian bytes of a wave format: an 18-byte header and, when extra is at least
// 22, the extension of 2 + 4 + 16 bytes. With extra between 1 and 21 the header claims bytes that
// are not written, which the refusal test makes use of.
Bytes wave_format_image(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        std::uint16_t extra, std::uint32_t mask = 0, const Guid& sub = {}) {
    Bytes image;
    ByteWriter w(image);
    w.u16le(tag);
    w.u16le(channels);
    w.u32le(rate);
    // Bytes per second: 48000 frames of 8 channels at 32 bits give 48000 * 8 * 32 / 8 = 1536000.
    w.u32le(rate * channels * bits / 8);
    w.u16le(static_cast<std::uint16_t>(channels * bits / 8));
    w.u16le(bits);
    w.u16le(extra);
    if (extra >= 22) {
        // The count of valid bits is written equal to the container width, so these images never
        // describe padded samples.
        w.u16le(bits);
        w.u32le(mask);
        w.u32le(sub.data1);
        w.u16le(sub.data2);
        w.u16le(sub.data3);
        w.bytes(sub.data4);
        // Makes the image as long as its size field claims. For extra = 22 it already has 40 bytes
        // and nothing changes; a larger value is filled up with zeros.
        image.resize(18 + extra, 0);
    }
    return image;
}

// Covers both image shapes. The 40-byte one must give back the mask and sub-format and still be
// readable as a mix format afterwards. The 18-byte one has no extension, so its mask has to come
// out as 0.
TEST(AudioMixFormat, ParsesTheWaveFormatImage) {
    const Bytes image = wave_format_image(kWaveFormatExtensible, 8, 48000, 32, 22, kMask71, kSubtypeIeeeFloat);
    ASSERT_EQ(image.size(), 40u);
    const auto format = parse_wave_format(image);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->format_tag, kWaveFormatExtensible);
    EXPECT_EQ(format->channels, 8);
    EXPECT_EQ(format->sample_rate, 48000u);
    EXPECT_EQ(format->block_align, 32);
    EXPECT_EQ(format->bits_per_sample, 32);
    EXPECT_EQ(format->channel_mask, kMask71);
    EXPECT_EQ(format->sub_format, kSubtypeIeeeFloat);
    const auto mix = read_mix_format(*format);
    ASSERT_TRUE(mix.has_value());
    EXPECT_EQ(mix->format, SampleFormat::F32);

    const auto pcm = parse_wave_format(wave_format_image(kWaveFormatPcm, 2, 44100, 16, 0));
    ASSERT_TRUE(pcm.has_value());
    EXPECT_EQ(pcm->sample_rate, 44100u);
    EXPECT_EQ(pcm->channel_mask, 0u);
}

TEST(AudioMixFormat, RefusesImagesShorterThanTheyClaim) {
    Bytes image = wave_format_image(kWaveFormatExtensible, 2, 48000, 32, 22, 0x3, kSubtypeIeeeFloat);
    // One byte less than the 40 that the header claims, and on the next line one byte less than
    // the 18-byte header itself. Both cuts sit right at the limit, so an off-by-one in a length
    // check shows up.
    EXPECT_FALSE(parse_wave_format(ByteView(image.data(), 39)).has_value());
    EXPECT_FALSE(parse_wave_format(ByteView(image.data(), 17)).has_value());
    // An extensible tag whose cbSize leaves out the extension.
    EXPECT_FALSE(parse_wave_format(wave_format_image(kWaveFormatExtensible, 2, 48000, 32, 0)).has_value());
    // Ten extra bytes are fewer than the 22 that an extension takes, so there is no complete mask
    // or sub-format to read.
    EXPECT_FALSE(parse_wave_format(wave_format_image(kWaveFormatExtensible, 2, 48000, 32, 10)).has_value());
}

// ---- Conversion ----------------------------------------------------------------------------

Bytes floats(std::initializer_list<float> values) {
    Bytes out(values.size() * 4);
    std::size_t i = 0;
    // Stores the exact bit pattern in little-endian order, whatever the byte order of the machine,
    // so NaN and the infinities reach the converter unchanged.
    for (const float v : values) store_u32le(out.data() + 4 * i++, std::bit_cast<std::uint32_t>(v));
    return out;
}

Bytes int16s(std::initializer_list<std::int16_t> values) {
    Bytes out(values.size() * 2);
    std::size_t i = 0;
    // The cast to unsigned keeps the two's complement bits, so -1 is stored as FF FF.
    for (const std::int16_t v : values) store_u16le(out.data() + 2 * i++, static_cast<std::uint16_t>(v));
    return out;
}

Bytes int32s(std::initializer_list<std::int32_t> values) {
    Bytes out(values.size() * 4);
    std::size_t i = 0;
    for (const std::int32_t v : values) store_u32le(out.data() + 4 * i++, static_cast<std::uint32_t>(v));
    return out;
}

// A function that returns a value cannot use the ASSERT macros, so a refusal is recorded as a
// failure and an empty mix is returned instead of reading a missing value.
MixInfo mix_of(const WaveFormat& format) {
    auto mix = read_mix_format(format);
    EXPECT_TRUE(mix.has_value());
    return mix.value_or(MixInfo{});
}

// Starts from an empty list, because the conversion appends to its output. The result then holds
// exactly this call's samples, two for each frame.
std::vector<std::int16_t> convert(const MixInfo& mix, const Bytes& data, std::uint32_t frames, bool silent = false) {
    std::vector<std::int16_t> out;
    convert_to_stereo16(mix, data, frames, silent, out);
    return out;
}

TEST(AudioConvert, FloatClampsScalesAndRoundsHalfAwayFromZero) {
    const MixInfo mono = mix_of(plain(kWaveFormatIeeeFloat, 1, 32));
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.5f, 32767},
        {1.0f, 32767},
        {-1.0f, -32767},
        {-1.5f, -32767},
        {0.5f, 16384},
        {-0.5f, -16384},
        {0.0f, 0},
        {inf, 32767},
        {-inf, -32767},
        {nan, 0},
        // Exactly half-way after scaling: away from zero (2.5 → 3, where rounding to even gives 2).
        {2.5f / 32767, 3},
        {-2.5f / 32767, -3},
        {0.4f / 32767, 0},
        {0.6f / 32767, 1},
    };
    for (const auto& c : cases) {
        const auto out = convert(mono, floats({c.in}), 1);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.out) << "input " << c.in;
        EXPECT_EQ(out[1], c.out) << "input " << c.in << " (mono reaches both sides)";
    }
}

TEST(AudioConvert, IntegerSamplesAreScaledToUnitRange) {
    const MixInfo i16 = mix_of(plain(kWaveFormatPcm, 2, 16));
    // Integers are divided by 32768 and then scaled by 32767. So -32768 becomes -1.0 and then
    // -32767, while 32767 becomes about 0.99997 and then 32766: full scale loses one step on each
    // side.
    EXPECT_EQ(convert(i16, int16s({-32768, 32767}), 1), (std::vector<std::int16_t>{-32767, 32766}));
    EXPECT_EQ(convert(i16, int16s({16384, -1}), 1), (std::vector<std::int16_t>{16384, -1}));
    const MixInfo i32 = mix_of(extensible(kSubtypePcm, 2, 32, 0x3));
    // The divisor for 32-bit samples is 2^31. 0x40000000 is therefore 0.5, which rounds up to
    // 16384, and 65536 on the next check is about 0.99997 after scaling and rounds to 1.
    EXPECT_EQ(convert(i32, int32s({std::numeric_limits<std::int32_t>::min(), 0x40000000}), 1),
              (std::vector<std::int16_t>{-32767, 16384}));
    EXPECT_EQ(convert(i32, int32s({std::numeric_limits<std::int32_t>::max(), 65536}), 1),
              (std::vector<std::int16_t>{32767, 1}));
}

TEST(AudioConvert, StereoKeepsSidesAndDropsFurtherPlainChannels) {
    const MixInfo stereo = mix_of(plain(kWaveFormatIeeeFloat, 2, 32));
    // 0.25 * 32767 = 8191.75 rounds to 8192, and -0.75 * 32767 = -24575.25 rounds to -24575. The
    // second frame shows that frames stay in order.
    EXPECT_EQ(convert(stereo, floats({0.25f, -0.75f, 1.0f, 0.0f}), 2),
              (std::vector<std::int16_t>{8192, -24575, 32767, 0}));
    const MixInfo three = mix_of(plain(kWaveFormatPcm, 3, 16));
    // The third sample is loud on purpose: any share of 30000 leaking into a side would change the
    // small values next to it.
    EXPECT_EQ(convert(three, int16s({100, -200, 30000}), 1), (std::vector<std::int16_t>{100, -200}));
}

TEST(AudioConvert, SevenPointOneDownMix) {
    const MixInfo mix = mix_of(extensible(kSubtypeIeeeFloat, 8, 32, kMask71));
    // The divisor for 7.1: on the left these are front left at 1 and centre, back left and side
    // left at 0.7071 each. A lone centre speaker at full scale gives 0.7071 / 3.1213 * 32767,
    // about 7423, on both sides.
    const float sum = 1.0f + 3 * 0.7071f;
    // Rounds half away from zero like the conversion does, so the two agree on halves too.
    const auto expect = [](float v) { return static_cast<std::int16_t>(std::lround(v * 32767.0f)); };
    // Channel order FL FR FC LFE BL BR SL SR, one speaker at a time.
    EXPECT_EQ(convert(mix, floats({0, 0, 1, 0, 0, 0, 0, 0}), 1),
              (std::vector<std::int16_t>{expect(0.7071f / sum), expect(0.7071f / sum)}));
    // The low-frequency channel has a gain of 0 on both sides and is left out of the mix.
    EXPECT_EQ(convert(mix, floats({0, 0, 0, 1, 0, 0, 0, 0}), 1), (std::vector<std::int16_t>{0, 0}));
    EXPECT_EQ(convert(mix, floats({0, 0, 0, 0, 0, 0, 1, 0}), 1), (std::vector<std::int16_t>{expect(0.7071f / sum), 0}));
    EXPECT_EQ(convert(mix, floats({0, 0, 0, 0, 0, 1, 0, 0}), 1), (std::vector<std::int16_t>{0, expect(0.7071f / sum)}));
    // Every speaker at full scale sums to full scale on each side, never beyond.
    EXPECT_EQ(convert(mix, floats({1, 1, 1, 1, 1, 1, 1, 1}), 1), (std::vector<std::int16_t>{32767, 32767}));
    EXPECT_EQ(convert(mix, floats({-1, -1, -1, -1, -1, -1, -1, -1}), 1), (std::vector<std::int16_t>{-32767, -32767}));
}

TEST(AudioConvert, SilentAbsentAndShortBuffersGiveZeros) {
    const MixInfo stereo = mix_of(plain(kWaveFormatIeeeFloat, 2, 32));
    const Bytes loud = floats({0.5f, 0.5f, 0.5f, 0.5f});
    // The silent flag wins over the data: the buffer holds 0.5 throughout and must still give
    // zeros.
    EXPECT_EQ(convert(stereo, loud, 2, true), (std::vector<std::int16_t>(4, 0)));
    // The output length follows the frame count and not the bytes present: three frames without
    // data still give six samples, so the stream keeps its timing.
    EXPECT_EQ(convert(stereo, Bytes{}, 3), (std::vector<std::int16_t>(6, 0)));
    // Two frames claimed, one present.
    EXPECT_EQ(convert(stereo, floats({0.5f, -0.5f}), 2), (std::vector<std::int16_t>{16384, -16384, 0, 0}));
    // Appends after what the list already holds.
    std::vector<std::int16_t> out{7, 8};
    convert_to_stereo16(stereo, loud, 1, false, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{7, 8, 16384, 16384}));
}

// ---- Chunks --------------------------------------------------------------------------------

TEST(AudioChunks, FramesPerChunk) {
    // A chunk is rate / 400 frames, or 2.5 ms, rounded down and kept between 1 and 120. 44100 /
    // 400 = 110.25 gives 110, 399 / 400 would give 0 and is raised to 1, and 96000 / 400 = 240 is
    // cut to 120.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 1},     {399, 1},     {400, 1},     {799, 1},     {800, 2},
        {8000, 20}, {44100, 110}, {48000, 120}, {96000, 120}, {192000, 120},
    };
    for (const auto& [rate, frames] : cases) EXPECT_EQ(frames_per_chunk(rate), frames) << rate << " Hz";
}

struct SentChunk {
    std::uint32_t sequence;
    std::uint32_t rate;
    std::vector<std::int16_t> current;
    std::vector<std::int16_t> redundant;
};

// The sink keeps a reference to the list, so the list has to outlive it. The spans own no samples,
// hence the copies into vectors, which can still be compared after the drain has returned.
ChunkSink recorder(std::vector<SentChunk>& sent) {
    return [&sent](std::uint32_t sequence, std::uint32_t rate, std::span<const std::int16_t> current,
                   std::span<const std::int16_t> redundant) {
        sent.push_back({sequence, rate, {current.begin(), current.end()}, {redundant.begin(), redundant.end()}});
    };
}

// The left value counts up by one per frame and the right one is its negation, so a sample tells
// which frame and side it came from. The counter is passed by reference, so a second call carries
// on where the first one ended.
void append_ramp(std::vector<std::int16_t>& samples, std::size_t frames, std::int16_t& next) {
    for (std::size_t i = 0; i < frames; ++i) {
        samples.push_back(next);
        samples.push_back(static_cast<std::int16_t>(-next));
        ++next;
    }
}

TEST(AudioChunks, WholeChunksLeaveAndTheRestWaitsAt44100) {
    AudioChunker chunker(44100);
    ASSERT_EQ(chunker.chunk_frames(), 110u);
    std::vector<SentChunk> sent;
    std::uint32_t sequence = 0;
    std::int16_t next = 1;
    // 250 frames are two chunks of 110 and a rest of 30. The ramp starts at 1, so the first
    // waiting frame has the value 1 + 220 = 221.
    append_ramp(chunker.samples(), 250, next);
    chunker.drain(sequence, recorder(sent));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sequence, 2u);
    ASSERT_EQ(chunker.samples().size(), 60u);  // 30 frames wait for the next packet
    EXPECT_EQ(chunker.samples().front(), 221);
    // 30 waiting frames and 80 new ones make exactly one chunk, so the third chunk spans two
    // packets and nothing is left over.
    append_ramp(chunker.samples(), 80, next);
    chunker.drain(sequence, recorder(sent));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(chunker.samples().empty());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].rate, 44100u);
        ASSERT_EQ(sent[k].current.size(), 220u);
        // Chunk k starts with frame 110 * k of the ramp, which shows that no frame is lost or
        // repeated at the seams.
        EXPECT_EQ(sent[k].current.front(), static_cast<std::int16_t>(1 + 110 * k)) << "chunk " << k;
        EXPECT_EQ(sent[k].current[1], static_cast<std::int16_t>(-(1 + 110 * static_cast<int>(k))));
    }
}

TEST(AudioChunks, RedundancyIsTwoChunksBackAndSequenceCountsOn) {
    std::vector<SentChunk> sent;
    // The counter belongs to the caller and not to the chunker, which lets it run on when a
    // chunker is replaced. It starts at 41 to show that the given value is used.
    std::uint32_t sequence = 41;
    std::int16_t next = 0;
    {
        AudioChunker chunker(48000);
        // Six whole chunks and 5 frames. The 5 frames go away with this chunker and must not turn
        // up in the next one.
        append_ramp(chunker.samples(), 120 * 6 + 5, next);
        chunker.drain(sequence, recorder(sent));
    }
    {
        // A new capture: the sequence goes on, the redundancy starts over.
        AudioChunker chunker(48000);
        append_ramp(chunker.samples(), 120 * 3, next);
        chunker.drain(sequence, recorder(sent));
    }
    ASSERT_EQ(sent.size(), 9u);
    for (std::size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].sequence, 41 + k);
        // Position within its own capture: chunks 0 to 5 come from the first chunker, and chunks 6
        // to 8 count again from 0.
        const std::size_t in_capture = k < 6 ? k : k - 6;
        if (in_capture < 2) {
            EXPECT_TRUE(sent[k].redundant.empty()) << "chunk " << k;
        } else {
            // From the third chunk of a capture on, k - 2 lies in the same capture, so this index
            // never reaches back into the previous one.
            EXPECT_EQ(sent[k].redundant, sent[k - 2].current) << "chunk " << k;
        }
    }
    // Chunk 5 carries chunk 3, not chunk 4.
    EXPECT_EQ(sent[5].redundant, sent[3].current);
    EXPECT_NE(sent[5].redundant, sent[4].current);
}

TEST(AudioChunks, SequenceWrapsAroundWithoutStopping) {
    AudioChunker chunker(48000);
    std::vector<SentChunk> sent;
    // The largest 32-bit value: the first of the two chunks carries it, and the unsigned increment
    // then gives 0 for the second.
    std::uint32_t sequence = 0xFFFFFFFF;
    std::int16_t next = 0;
    append_ramp(chunker.samples(), 240, next);
    chunker.drain(sequence, recorder(sent));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sequence, 0xFFFFFFFFu);
    EXPECT_EQ(sent[1].sequence, 0u);
}

// ---- The audio thread with a scripted capture ------------------------------------------------

constexpr std::array<std::uint8_t, 32> kKey = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB,
                                               0xDC, 0xED, 0xFE, 0x0F, 0x10, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67,
                                               0x78, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0, 0x01};

// The sample value of frame i of the scripted signal (left; right is its negation).
std::int16_t signal_value(std::size_t i) { return static_cast<std::int16_t>(static_cast<int>((i * 37) % 2001) - 1000); }

// One capture's behaviour: how many frames it delivers and whether its device then fails.
struct CaptureScript {
    std::size_t frames = 0;
    // The error is reported by a read that finds nothing left to deliver, so all the scripted
    // frames arrive before it.
    bool fail_after = false;
};

// A capture that plays the scripted signal (48 kHz float stereo unless told otherwise) in packets
// of 100 frames, two per read, then reports no more data.
class ScriptedCapture final : public LoopbackCapture {
public:
    // Prepares one image long enough for the longest script, and each capture plays the start of
    // it. There must be at least one script, since opening falls back on the last one. A different
    // format changes what opening reports, while the image stays float stereo.
    explicit ScriptedCapture(std::vector<CaptureScript> scripts, WaveFormat format = plain(kWaveFormatIeeeFloat, 2, 32))
        : scripts_(std::move(scripts)), format_(format) {
        std::size_t longest = 0;
        for (const auto& s : scripts_) longest = std::max(longest, s.frames);
        image_.resize(longest * 8);
        for (std::size_t i = 0; i < longest; ++i) {
            // Dividing by 32767 here and scaling by 32767 in the conversion cancel out, so the
            // received samples can be compared with the signal values exactly.
            const float left = static_cast<float>(signal_value(i)) / 32767.0f;
            store_u32le(image_.data() + 8 * i, std::bit_cast<std::uint32_t>(left));
            store_u32le(image_.data() + 8 * i + 4, std::bit_cast<std::uint32_t>(-left));
        }
    }

    Result<WaveFormat> open() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first open takes the first script and so on, with the last script repeated from then
        // on. The position goes back to 0, so every capture plays the signal from its first frame.
        script_ = scripts_[std::min<std::size_t>(opens, scripts_.size() - 1)];
        position_ = 0;
        const std::size_t index = static_cast<std::size_t>(opens.load());
        // Counted before an error can be returned, so failed opens count as well, which the retry
        // tests wait for.
        ++opens;
        if (!open_errors.empty()) return make_error(open_errors[std::min(index, open_errors.size() - 1)]);
        if (open_error) return make_error(*open_error);
        return format_;
    }
    Status start() override {
        ++starts;
        return {};
    }
    // Hands out at most 200 frames per read, so 950 frames take five reads, the last one with
    // packets of 100 and 50. The lock is held while the handler runs, so a handler must not call
    // back into open or read_packets.
    Result<std::size_t> read_packets(const PacketHandler& handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t packets = 0;
        while (packets < 2 && position_ < script_.frames) {
            const std::size_t frames = std::min<std::size_t>(100, script_.frames - position_);
            // The packet is a view into the image and not a copy. The image is not changed after
            // construction, so the view stays valid as long as the capture does.
            handler(CapturePacket{ByteView(image_.data() + 8 * position_, 8 * frames),
                                  static_cast<std::uint32_t>(frames), false});
            position_ += frames;
            ++packets;
        }
        if (packets == 0 && script_.fail_after) return make_error("device gone");
        return packets;
    }
    void close() override { ++closes; }

    // Atomic because the loop's thread raises the counters while the test's thread polls them.
    std::atomic<int> opens{0};
    std::atomic<int> starts{0};
    std::atomic<int> closes{0};
    std::optional<std::string> open_error;  // set before the loop starts
    std::vector<std::string> open_errors;   // one per open, the last one repeated; before the loop

private:
    std::mutex mutex_;
    std::vector<CaptureScript> scripts_;
    WaveFormat format_;
    Bytes image_;
    CaptureScript script_;
    std::size_t position_ = 0;
};

struct AudioDatagram {
    std::size_t plaintext_size = 0;
    std::uint32_t sequence = 0;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::uint8_t bits = 0;
    std::uint16_t chunk_bytes = 0;
    std::vector<std::int16_t> current;
    std::vector<std::int16_t> redundant;
};

// Polls every 2 ms until the condition holds. The long limit costs time just when the condition
// stays false, so a slow machine does not turn into a failed test.
template <class Condition>
bool eventually(Condition condition, Duration limit = 20s) {
    const Instant until = now() + limit;
    while (!condition()) {
        if (now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The headset's side on loopback and the host's Endpoint connected to it; the audio loop runs on
// its own thread with the scripted capture.
class AudioLoop : public ::testing::Test {
protected:
    void SetUp() override {
        SocketAddress loopback;
        loopback.ip = IpAddress::v4(127, 0, 0, 1);
        auto receiver = UdpSocket::bind(loopback);
        ASSERT_TRUE(receiver.ok());
        receiver_ = std::make_unique<UdpSocket>(std::move(receiver).value());
        auto sender = UdpSocket::bind(loopback);
        ASSERT_TRUE(sender.ok());
        endpoint_ = std::make_shared<Endpoint>(std::move(sender).value());
        // Short pauses keep the retry tests quick. The values have to be in place before the
        // loop's thread starts, because nothing guards them.
        timing_.idle_poll = 5ms;
        timing_.packet_poll = 1ms;
        timing_.unsupported_pause = 20ms;
        timing_.retry_pause = 20ms;
    }

    // A std::thread that is still joinable when it is destroyed ends the process, and the loop
    // uses members of this fixture, so it has to be joined before they are destroyed.
    void TearDown() override { stop(); }

    // Each connection is a new session: a fresh sending cipher and its matching opener.
    void connect() {
        auto cipher = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
        ASSERT_TRUE(cipher.ok());
        auto opener = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
        ASSERT_TRUE(opener.ok());
        // The opener is replaced before the peer is set, so the first datagram of the new session
        // already finds its matching opener.
        opener_ = std::make_unique<SessionCipher>(std::move(opener).value());
        // The loop's thread uses the same peer record, so address and cipher are set under one
        // lock and appear to it together.
        MutexLock lock(endpoint_->peer_lock());
        endpoint_->peer().address = receiver_->local_address().value();
        endpoint_->peer().cipher = std::move(cipher).value();
    }
    void disconnect() {
        MutexLock lock(endpoint_->peer_lock());
        // An empty record drops the address and the cipher in one step, and this is what the loop
        // sees as no headset.
        endpoint_->peer() = PeerRecord{};
    }

    // The capture lives in the fixture, so that it outlives the loop even when a test ends early.
    ScriptedCapture& make_capture(std::vector<CaptureScript> scripts,
                                  WaveFormat format = plain(kWaveFormatIeeeFloat, 2, 32)) {
        capture_ = std::make_unique<ScriptedCapture>(std::move(scripts), format);
        return *capture_;
    }
    void run(ScriptedCapture& capture) {
        // Meant for one call per test: assigning to a thread that is still running ends the
        // process, and after stop() the stop flag stays set.
        thread_ = std::thread([this, &capture] { run_audio_loop(*endpoint_, enabled_, capture, timing_); });
    }
    void stop() {
        // The flag goes first, or the join would wait for a loop that has no reason to end. The
        // joinable check lets a test stop early and the teardown do it again.
        endpoint_->stop = true;
        if (thread_.joinable()) thread_.join();
    }

    // Receives audio datagrams until `count` arrived or the socket stays quiet for a while.
    std::vector<AudioDatagram> receive(std::size_t count) {
        std::vector<AudioDatagram> out;
        std::array<std::uint8_t, 1500> datagram{};
        std::array<std::uint8_t, 1500> plaintext{};
        const Instant until = now() + 20s;
        while (out.size() < count && now() < until) {
            const auto received = receiver_->receive(datagram);
            // A try that yields nothing leads to another one, until the deadline passes. The list
            // can then be shorter than asked for, so callers check its size before they index into
            // it.
            if (!received) continue;
            const auto opened = opener_->open(ByteView(datagram.data(), received->length), plaintext);
            EXPECT_TRUE(opened.ok());
            if (!opened) continue;
            EXPECT_EQ(opened->type, kTypeAudio);
            EXPECT_GE(opened->length, 12u);
            const std::uint8_t* p = plaintext.data();
            AudioDatagram d;
            d.plaintext_size = opened->length;
            d.sequence = load_u32le(p);
            d.rate = load_u32le(p + 4);
            d.channels = p[8];
            d.bits = p[9];
            d.chunk_bytes = load_u16le(p + 10);
            // The samples follow a 12-byte header. A datagram of 972 bytes has 960 / 2 = 480
            // samples: with a chunk size of 480 bytes the first 240 are current and the rest
            // redundant. One of 492 bytes has 240 samples, all of them current.
            const std::size_t samples = (opened->length - 12) / 2;
            // The smaller value keeps a chunk size that is larger than the datagram from counting
            // samples that did not arrive.
            const std::size_t current = std::min<std::size_t>(d.chunk_bytes / 2, samples);
            for (std::size_t i = 0; i < samples; ++i) {
                const auto s = static_cast<std::int16_t>(load_u16le(p + 12 + 2 * i));
                (i < current ? d.current : d.redundant).push_back(s);
            }
            out.push_back(std::move(d));
        }
        return out;
    }
    // Tries once. A datagram that does arrive is taken off the socket and lost, so this belongs
    // after the expected ones have been received.
    bool quiet() {
        std::array<std::uint8_t, 1500> datagram{};
        return !receiver_->receive(datagram).has_value();
    }

    test::TempDir dir_;
    // Reads the path of the directory declared above, so the order of these two members matters:
    // the directory is created first and removed last.
    test::ScopedEnv data_{"VEILCAST_DATA_DIR", dir_.path()};
    std::unique_ptr<UdpSocket> receiver_;
    std::shared_ptr<Endpoint> endpoint_;
    std::unique_ptr<SessionCipher> opener_;
    std::atomic<bool> enabled_{true};
    AudioTiming timing_;
    std::unique_ptr<ScriptedCapture> capture_;
    std::thread thread_;

    std::string log() {
        // The loop's log messages end up in this directory. A file that does not exist yet reads
        // as empty text, so the failing check is the search for the message and not the reading.
        const std::string path = dir_.file("veilcast.log");
        return file_exists(path) ? test::read_text(path) : std::string();
    }
};

// The chunk of frames [120·k, 120·k + 120) of the scripted signal.
std::vector<std::int16_t> expected_chunk(std::size_t k) {
    // k counts from the start of a capture and not by sequence number, because every scripted
    // capture plays the signal from frame 0.
    std::vector<std::int16_t> out;
    for (std::size_t i = 120 * k; i < 120 * (k + 1); ++i) {
        out.push_back(signal_value(i));
        out.push_back(static_cast<std::int16_t>(-signal_value(i)));
    }
    return out;
}

TEST_F(AudioLoop, ConnectedHeadsetGetsEveryWholeChunkWithItsRedundancy) {
    ScriptedCapture& capture = make_capture({{1000}});  // 8 chunks of 120 frames and 40 frames left over
    connect();
    run(capture);
    const auto datagrams = receive(8);
    ASSERT_EQ(datagrams.size(), 8u);
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
        const AudioDatagram& d = datagrams[k];
        EXPECT_EQ(d.sequence, k);
        EXPECT_EQ(d.rate, 48000u);
        EXPECT_EQ(d.channels, 2);
        EXPECT_EQ(d.bits, 16);
        EXPECT_EQ(d.chunk_bytes, 480);
        // 120 frames of two 16-bit samples are 480 bytes. With the 12-byte header that makes 492,
        // and 972 once a second chunk is added, which the first two chunks do not have yet.
        EXPECT_EQ(d.plaintext_size, k < 2 ? 492u : 972u) << "chunk " << k;
        EXPECT_EQ(d.current, expected_chunk(k)) << "chunk " << k;
        if (k >= 2) {
            EXPECT_EQ(d.redundant, expected_chunk(k - 2)) << "chunk " << k;
        }
    }
    EXPECT_EQ(datagrams[5].redundant, datagrams[3].current);
    EXPECT_TRUE(quiet()) << "the incomplete rest must not be sent";
    stop();
    // One open and one close: running out of data does not end a capture, so the loop keeps
    // reading the same one until it is stopped.
    EXPECT_EQ(capture.opens.load(), 1);
    EXPECT_EQ(capture.closes.load(), 1);
    EXPECT_NE(log().find("audio: 48000 Hz, 2 ch, F32 -> 16-bit stereo"), std::string::npos) << log();
}

TEST_F(AudioLoop, SoundSwitchAndHeadsetStartAndEndCapturesWithoutResettingTheSequence) {
    // Two, three and two whole chunks, so the three captures take the sequence numbers 0 to 1, 2
    // to 4 and 5 to 6.
    ScriptedCapture& capture = make_capture({{240}, {360}, {240}});
    // Switched off before the loop starts, or its first look at the switch could already open a
    // capture.
    enabled_ = false;
    connect();
    run(capture);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture.opens.load(), 0) << "sound off: nothing is opened";

    enabled_ = true;
    auto first = receive(2);
    ASSERT_EQ(first.size(), 2u);
    enabled_ = false;
    // Waits for the close before switching on again. Otherwise the loop could miss the short off
    // period and keep the old capture, with no second script and no fresh redundancy.
    ASSERT_TRUE(eventually([&] { return capture.closes.load() == 1; }));

    enabled_ = true;
    auto second = receive(3);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].sequence, 2u);
    EXPECT_EQ(second[2].sequence, 4u);
    EXPECT_TRUE(second[0].redundant.empty()) << "a new capture starts without redundancy";
    EXPECT_TRUE(second[1].redundant.empty());
    EXPECT_EQ(second[2].redundant, expected_chunk(0));

    disconnect();
    ASSERT_TRUE(eventually([&] { return capture.closes.load() == 2; }));
    // Ten idle polls of 5 ms, enough for a wrongly reopened capture to show up in the counter.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(capture.opens.load(), 2) << "no headset: nothing is opened";
    connect();
    auto third = receive(2);
    ASSERT_EQ(third.size(), 2u);
    // A reconnected headset has a new cipher, yet the sequence goes on from 4 to 5, because it
    // belongs to the loop and not to the session.
    EXPECT_EQ(third[0].sequence, 5u);
    EXPECT_EQ(capture.opens.load(), 3);
}

TEST_F(AudioLoop, CaptureErrorIsLoggedAndTheNextCaptureContinuesTheSequence) {
    // 360 frames give chunks 0 to 2 before the device fails, and 480 frames from the second
    // capture give chunks 3 to 6. Chunks 3 and 4 are thus the first two of a new capture and have
    // no redundancy.
    ScriptedCapture& capture = make_capture({{360, true}, {480}});
    connect();
    run(capture);
    const auto datagrams = receive(7);
    ASSERT_EQ(datagrams.size(), 7u);
    for (std::size_t k = 0; k < datagrams.size(); ++k) EXPECT_EQ(datagrams[k].sequence, k);
    EXPECT_TRUE(datagrams[3].redundant.empty());
    EXPECT_TRUE(datagrams[4].redundant.empty());
    EXPECT_EQ(datagrams[5].redundant, datagrams[3].current);
    EXPECT_EQ(capture.opens.load(), 2);
    EXPECT_NE(log().find("audio: device gone, retrying"), std::string::npos) << log();
}

TEST_F(AudioLoop, OpenErrorIsRetried) {
    ScriptedCapture& capture = make_capture({{0}});
    capture.open_error = "no output device";
    connect();
    run(capture);
    ASSERT_TRUE(eventually([&] { return capture.opens.load() >= 3; }));
    // Between an open and its close the two counters differ by one, so they are compared after the
    // join. Their equality shows that a capture whose open failed is closed as well.
    stop();
    EXPECT_EQ(capture.starts.load(), 0);
    EXPECT_EQ(capture.closes.load(), capture.opens.load());
    EXPECT_NE(log().find("audio: no output device, retrying"), std::string::npos) << log();
}

TEST_F(AudioLoop, EachDistinctRetryErrorIsLoggedOnce) {
    ScriptedCapture& capture = make_capture({{0}});
    capture.open_errors = {"no output device", "no output device", "no output device",
                           "device busy",      "device busy",      "no output device"};
    connect();
    run(capture);
    // Opens 1 to 3 and 4 to 5 make the first two runs of errors, and from open 6 on the last entry
    // repeats. Eight opens therefore reach well into the third run. The first message comes back
    // there and is logged again, which gives two lines for it and one for the other.
    ASSERT_TRUE(eventually([&] { return capture.opens.load() >= 8; }));
    stop();
    const std::string text = log();
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    // One line per run of the same error, not one per retry.
    EXPECT_EQ(count("audio: no output device, retrying"), 2u) << text;
    EXPECT_EQ(count("audio: device busy, retrying"), 1u) << text;
}

TEST_F(AudioLoop, UnsupportedFormatDisablesSoundAndIsTriedAgain) {
    // Opening succeeds with this format, but 24-bit samples cannot be read as a mix. The capture
    // has to be closed without having been started, and tried again after the pause.
    ScriptedCapture& capture = make_capture({{240}}, plain(kWaveFormatPcm, 2, 24));
    connect();
    run(capture);
    ASSERT_TRUE(eventually([&] { return capture.opens.load() >= 2; }));
    stop();
    EXPECT_EQ(capture.starts.load(), 0);
    EXPECT_EQ(capture.closes.load(), capture.opens.load());
    EXPECT_TRUE(quiet());
    EXPECT_NE(log().find("audio: unsupported output format, sound disabled"), std::string::npos) << log();
}

TEST_F(AudioLoop, StopEndsTheLoopDuringItsPause) {
    // A pause of an hour: only a pause that watches the stop flag lets the join below return.
    timing_.unsupported_pause = std::chrono::hours(1);
    ScriptedCapture& capture = make_capture({{240}}, plain(kWaveFormatPcm, 2, 24));
    connect();
    run(capture);
    // Once the refused capture is closed, the loop has its long pause ahead of it or is already in
    // it. The single open at the end shows that stopping does not lead to another try.
    ASSERT_TRUE(eventually([&] { return capture.closes.load() == 1; }));
    stop();
    EXPECT_EQ(capture.opens.load(), 1);
}

// ---- Probe ---------------------------------------------------------------------------------

TEST(AudioProbe, SummarisesFormatFramesAndPeak) {
    // Nine packets of 100 frames and one of 50. 950 is not a multiple of the 120-frame chunk, so
    // the expected summary shows that the probe counts captured frames and not whole chunks.
    ScriptedCapture capture({CaptureScript{950}});
    const auto summary = run_audio_probe(capture, 50ms, 1ms);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // The signal's largest magnitude is 1000 (frame 0: −1000 left, +1000 right).
    EXPECT_EQ(*summary, "48000 Hz, 2 ch, F32: 950 frames captured, peak 1000/32767");
    EXPECT_EQ(capture.closes.load(), 1);
}

TEST(AudioProbe, UnsupportedFormatAndOpenErrorsEndIt) {
    ScriptedCapture unsupported({{100}}, extensible(kSubtypePcm, 2, 24, 0x3));
    const auto refused = run_audio_probe(unsupported, 50ms, 1ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "unsupported output format");
    // The format is checked between opening and starting, so a refused capture is never started
    // but is still closed.
    EXPECT_EQ(unsupported.starts.load(), 0);
    EXPECT_EQ(unsupported.closes.load(), 1);

    ScriptedCapture missing({CaptureScript{100}});
    missing.open_error = "no output device";
    const auto failed = run_audio_probe(missing, 50ms, 1ms);
    ASSERT_FALSE(failed.ok());
    // The error text comes back unchanged, unlike in the loop, which adds that it is retrying. The
    // probe gives up after this one try and closes the capture all the same.
    EXPECT_EQ(failed.error().message, "no output device");
    EXPECT_EQ(missing.closes.load(), 1);
}

#ifdef _WIN32
// Wine without a sound server has no render endpoint at all (E_NOTFOUND).
bool wine_without_device(const Error& error) {
    // Both conditions are needed: on real Windows the same error code must still fail the test
    // instead of skipping it.
    return test::running_under_wine() && error.message.find("0x80070490") != std::string::npos;
}

// Core Audio in the apartment of the thread that captures ("audio", the console's main thread).
class WasapiLoopback : public ::testing::Test {
protected:
    // As a member it is set up on the test's thread before the body runs and released after it, so
    // the capture objects, which are locals of the tests, are gone by then.
    const ThreadApartment apartment_{ApartmentKind::MultiThreaded};
};

// The device opening and its mix format, which Wine serves when it has a sound server.
TEST_F(WasapiLoopback, OpensTheDefaultOutputAndReadsItsMixFormat) {
    const auto capture = create_loopback_capture();
    const auto format = capture->open();
    if (!format && wine_without_device(format.error())) {
        GTEST_SKIP() << "Wine has no playback device without a sound server (E_NOTFOUND)";
    }
    ASSERT_TRUE(format.ok()) << format.error().message;
    // The format depends on the machine, so the test asks just that it can be read as a mix with a
    // rate and at least one channel.
    const auto mix = read_mix_format(*format);
    ASSERT_TRUE(mix.has_value()) << "tag " << format->format_tag << ", " << format->bits_per_sample << " bits";
    EXPECT_GT(mix->sample_rate, 0u);
    EXPECT_GE(mix->channels, 1);
    capture->close();
    capture->close();  // closing twice is harmless
}

// The Core Audio capture itself, on the machine's default playback device.
TEST_F(WasapiLoopback, ProbesTheDefaultOutput) {
    if (test::running_under_wine()) {
        GTEST_SKIP() << "Wine's Core Audio refuses loopback capture "
                        "(GetService(IAudioCaptureClient) fails with AUDCLNT_E_WRONG_ENDPOINT_TYPE)";
    }
    const auto capture = create_loopback_capture();
    const auto summary = run_audio_probe(*capture, 200ms);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // The frame count and the peak depend on what the machine is playing, so the check covers the
    // wording of the summary and not its numbers.
    EXPECT_NE(summary->find(" frames captured, peak "), std::string::npos) << *summary;
}
#endif

}  // namespace

}  // namespace veilcast
