/*
 * Checks how open_encoder searches its candidates, with fakes in place of hardware. A Machine says
 * which openings and probes succeed; the fake candidates and encoders hold a reference to it and
 * append to its log what they do, so a test can compare the order of events as well as the result.
 * For each attempt the search asks the target source for the format the candidate reads, opens the
 * encoder on it and probes it with one key frame; a failure at any of these steps becomes one
 * entry in the final message. The remaining tests cover the size check on frame targets and the
 * wording of the fallback log line.
 */
#include "encoder/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/format.hpp"

namespace veilcast {
namespace {

constexpr std::uint32_t kNvidia = 0x10DE;
constexpr std::uint32_t kAmd = 0x1002;
constexpr CodecChoice kAuto = CodecChoice::Auto;

// A recorded machine: which openings succeed, which probes fail, and what happened in order.
struct Machine {
    // The tests fill this struct by position (vendor, opens, probe_fails), so the order of the
    // fields matters. The default 0 matches neither vendor above.
    std::uint32_t vendor = 0;
    std::set<std::string> opens;        // "nvenc Av1", "mf Hevc", ...
    std::set<std::string> probe_fails;  // opens, but its first key frame fails
    bool converter_missing = false;     // no NV12 target can be prepared
    // Entries read "open nvenc Av1", "encode nvenc Av1 key" and "close nvenc Av1". An opening is
    // logged even when it is then refused.
    std::vector<std::string> log;
};

constexpr FrameFormat kTextureBgra{FrameLocation::D3D11Texture, PixelFormat::Bgra};
constexpr FrameFormat kTextureNv12{FrameLocation::D3D11Texture, PixelFormat::Nv12};
constexpr FrameFormat kCpuPicture{FrameLocation::SystemMemory, PixelFormat::Yuv420p};

// The capture's side: a target of the asked format, or the converter's error.
FrameTargetSource target_source(Machine& machine) {
    // The machine is captured by reference: it must outlive the source, and converter_missing is
    // read at each call, so a test may set it after building the machine.
    return [&machine](FrameFormat format) -> Result<FrameTarget> {
        if (format == kTextureNv12 && machine.converter_missing) return make_error("no video processor");
        if (format.location == FrameLocation::D3D11Texture) {
            // Null handles and a size of 0x0 are enough here, since the fake encoders look at
            // nothing but the target's format.
            return FrameTarget(TextureTarget{nullptr, nullptr, format.format, 0, 0}, nullptr);
        }
        auto picture = std::make_shared<Picture>();
        picture->format = format.format;
        // The shared pointer goes along with the raw one, which alone would dangle once this call
        // returns.
        return FrameTarget(PictureTarget{picture.get()}, picture);
    };
}

class FakeEncoder final : public Encoder {
public:
    FakeEncoder(Machine& machine, std::string label, Codec codec)
        : machine_(machine), label_(std::move(label)), codec_(codec) {}
    // The log entry is how a test sees that an encoder was released, and when. The machine must
    // therefore outlive the encoder; the tests declare it first, so it is destroyed last.
    ~FakeEncoder() override { machine_.log.push_back("close " + label_); }

    // The label up to its space: "nvenc Av1" gives "nvenc".
    std::string name() const override { return label_.substr(0, label_.find(' ')); }
    Codec codec() const override { return codec_; }
    Result<EncodedFrame> encode(bool keyframe) override {
        ++count_;
        machine_.log.push_back(format("encode {}{}", label_, keyframe ? " key" : ""));
        // Just the first call, the probe, can fail, and it has already been logged and counted by
        // then.
        if (count_ == 1 && machine_.probe_fails.count(label_)) return make_error("probe refused");
        // The one byte of output is the number of the call, so a test can tell the probe's frame
        // (1) from the next one (2). The returned frame is a view of this buffer and holds until
        // the next encode or the encoder's end.
        output_ = {static_cast<std::uint8_t>(count_)};
        return EncodedFrame{ByteView(output_), keyframe};
    }
    Status set_bitrate(std::uint32_t) override { return {}; }

private:
    Machine& machine_;
    std::string label_;
    Codec codec_;
    int count_ = 0;
    Bytes output_;
};

// The Windows list as the product orders it: NVENC on NVIDIA adapters, then Media Foundation on
// every adapter; AMF only on request. NVENC reads the BGRA texture, the others NV12.
std::vector<EncoderCandidate> windows_like_candidates(Machine& machine) {
    // Builds one candidate from what differs between them: its name, whether the default search
    // includes it, and how its failures read.
    auto make = [&machine](std::string name, std::function<bool(Codec, bool)> in_default,
                           std::function<std::string(Codec, const std::string&)> failure) {
        EncoderCandidate candidate;
        candidate.name = name;
        candidate.in_default_search = std::move(in_default);
        candidate.failure_text = std::move(failure);
        candidate.reads = name == "nvenc" ? kTextureBgra : kTextureNv12;
        // Name and format are captured by copy because this closure outlives the local candidate;
        // the machine is shared by reference.
        candidate.open = [&machine, name, reads = candidate.reads](
                             Codec codec, const FrameTarget& target) -> Result<std::unique_ptr<Encoder>> {
            const std::string label = format("{} {}", name, codec_enumerator_name(codec));
            // Checked before logging, so an opening on the wrong kind of target shows up as an
            // error and not as an attempt.
            if (!(target.format() == reads)) return make_error("opened on a target it does not read");
            // Logged before the lookup, so that refused attempts appear too; the order tests
            // depend on this.
            machine.log.push_back("open " + label);
            if (!machine.opens.count(label)) return make_error("not here");
            return std::unique_ptr<Encoder>(new FakeEncoder(machine, label, codec));
        };
        return candidate;
    };
    std::vector<EncoderCandidate> candidates;
    candidates.push_back(make(
        "nvenc", [&machine](Codec, bool) { return machine.vendor == kNvidia; },
        [](Codec codec, const std::string& error) {
            return format("nvenc {}: {}", codec_enumerator_name(codec), error);
        }));
    // This failure text leaves out the codec, which is why the expected messages repeat the same
    // "media foundation" entry once per codec.
    candidates.push_back(make(
        "mf", [](Codec, bool) { return true; },
        [](Codec, const std::string& error) { return format("media foundation: {}", error); }));
    // The predicate is false for any codec, so this candidate is reached through an override by
    // name.
    candidates.push_back(make(
        "amf", [](Codec, bool) { return false; },
        [](Codec codec, const std::string& error) {
            return format("amf {}: {}", codec_enumerator_name(codec), error);
        }));
    return candidates;
}

std::vector<std::string> opened_labels(const Machine& machine) {
    std::vector<std::string> out;
    for (const auto& entry : machine.log) {
        // rfind from position 0 is a prefix test, and 5 is the length of "open ", so "open mf Av1"
        // gives "mf Av1".
        if (entry.rfind("open ", 0) == 0) out.push_back(entry.substr(5));
    }
    return out;
}

// The candidate list ends with this call. The returned encoder does not need it: it refers to the
// machine alone.
Result<std::unique_ptr<Encoder>> open_on(Machine& machine, const std::optional<std::string>& override_name,
                                         CodecChoice codec_choice) {
    const auto candidates = windows_like_candidates(machine);
    return open_encoder(candidates, target_source(machine), override_name, codec_choice);
}

TEST(EncoderSelection, AutoOnNvidiaReturnsNvencAv1WithoutTryingMediaFoundation) {
    Machine machine{kNvidia, {"nvenc Av1", "mf Av1"}};
    auto encoder = open_on(machine, std::nullopt, kAuto);
    ASSERT_TRUE(encoder) << encoder.error().message;
    EXPECT_EQ((*encoder)->name(), "nvenc");
    EXPECT_EQ((*encoder)->codec(), Codec::Av1);
    // The whole log is compared: one opening, one key frame as the probe, no close, and no attempt
    // on Media Foundation although it would have opened.
    EXPECT_EQ(machine.log, (std::vector<std::string>{"open nvenc Av1", "encode nvenc Av1 key"}));
}

struct OrderCase {
    // Also becomes the name of the generated test, so it must be unique and made of letters and
    // digits.
    const char* title;
    std::uint32_t vendor;
    std::optional<std::string> override_name;
    CodecChoice codec_choice;
    std::vector<std::string> attempts;
    std::string message;
};

class EncoderSelectionOrder : public ::testing::TestWithParam<OrderCase> {};

// Nothing opens anywhere: the attempts show the whole search order and the message lists every
// failure in that order.
TEST_P(EncoderSelectionOrder, TriesCandidatesInOrderAndJoinsTheFailures) {
    const OrderCase& c = GetParam();
    // With no label in `opens`, each opening is refused and the search runs to its end.
    Machine machine{c.vendor};
    auto encoder = open_on(machine, c.override_name, c.codec_choice);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(opened_labels(machine), c.attempts);
    EXPECT_EQ(encoder.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderSelectionOrder,
    ::testing::Values(
        OrderCase{"AutoOnNvidia",
                  kNvidia,
                  std::nullopt,
                  kAuto,
                  {"nvenc Av1", "mf Av1", "nvenc Hevc", "mf Hevc", "nvenc H264", "mf H264"},
                  "no usable hardware encoder (nvenc Av1: not here; media foundation: not here; "
                  "nvenc Hevc: not here; media foundation: not here; nvenc H264: not here; "
                  "media foundation: not here)"},
        OrderCase{"AutoOnAmdTriesOnlyMediaFoundation",
                  kAmd,
                  std::nullopt,
                  kAuto,
                  {"mf Av1", "mf Hevc", "mf H264"},
                  "no usable hardware encoder (media foundation: not here; media foundation: not "
                  "here; media foundation: not here)"},
        OrderCase{"FixedCodecOnNvidia",
                  kNvidia,
                  std::nullopt,
                  CodecChoice::H264,
                  {"nvenc H264", "mf H264"},
                  "no usable hardware encoder (nvenc H264: not here; media foundation: not here)"},
        OrderCase{"UpperCaseOverrideSelectsNvencOnAnyVendor",
                  kAmd,
                  std::string("NVENC"),
                  kAuto,
                  {"nvenc Av1", "nvenc Hevc", "nvenc H264"},
                  "no usable hardware encoder (nvenc Av1: not here; nvenc Hevc: not here; nvenc "
                  "H264: not here)"},
        OrderCase{"AmfOverrideWithFixedCodecTriesAmfForThatCodecOnly",
                  kNvidia,
                  std::string("amf"),
                  CodecChoice::Hevc,
                  {"amf Hevc"},
                  "no usable hardware encoder (amf Hevc: not here)"},
        OrderCase{
            "UnknownOverrideTriesNothing", kNvidia, std::string("foo"), kAuto, {}, "no usable hardware encoder ()"},
        OrderCase{"OutOfRangeCodecChoiceIsAuto",
                  kAmd,
                  std::string("Mf"),
                  codec_choice_from_index(7),
                  {"mf Av1", "mf Hevc", "mf H264"},
                  "no usable hardware encoder (media foundation: not here; media foundation: not "
                  "here; media foundation: not here)"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(EncoderSelection, OverrideSelectsItsCandidateEvenWhereTheDefaultSearchWouldNot) {
    // NVENC would open and win the default search here, so getting AMF shows that the override
    // excludes the other candidates. Its odd casing shows that case is ignored.
    Machine machine{kNvidia, {"nvenc Av1", "amf H264"}};
    auto encoder = open_on(machine, std::string("AmF"), kAuto);
    ASSERT_TRUE(encoder) << encoder.error().message;
    EXPECT_EQ((*encoder)->name(), "amf");
    EXPECT_EQ((*encoder)->codec(), Codec::H264);
    EXPECT_EQ(opened_labels(machine), (std::vector<std::string>{"amf Av1", "amf Hevc", "amf H264"}));
}

TEST(EncoderSelection, FailedProbeReleasesTheEncoderBeforeTheNextAttempt) {
    // The label stands in both sets: it must open before its probe can fail.
    Machine machine{kNvidia, {"nvenc Av1", "mf Av1"}, {"nvenc Av1"}};
    auto encoder = open_on(machine, std::nullopt, kAuto);
    ASSERT_TRUE(encoder) << encoder.error().message;
    EXPECT_EQ((*encoder)->name(), "mf");
    EXPECT_EQ((*encoder)->codec(), Codec::Av1);
    // "close nvenc Av1" stands before "open mf Av1": an encoder kept until the search ended would
    // be logged later. The chosen one has no close entry, as it is still alive.
    EXPECT_EQ(machine.log, (std::vector<std::string>{"open nvenc Av1", "encode nvenc Av1 key", "close nvenc Av1",
                                                     "open mf Av1", "encode mf Av1 key"}));
}

TEST(EncoderSelection, ProbeFailuresAreCollectedInOrderWithTheOpeningFailures) {
    // Of six attempts, four are refused at opening and two at the probe; both kinds must share one
    // list in search order.
    Machine machine{kNvidia, {"nvenc Hevc", "mf H264"}, {"nvenc Hevc", "mf H264"}};
    auto encoder = open_on(machine, std::nullopt, kAuto);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().message,
              "no usable hardware encoder (nvenc Av1: not here; media foundation: not here; "
              "nvenc Hevc: probe refused; media foundation: not here; nvenc H264: not here; "
              "media foundation: probe refused)");
    // Both probed encoders were closed again.
    EXPECT_EQ(std::count(machine.log.begin(), machine.log.end(), "close nvenc Hevc"), 1);
    EXPECT_EQ(std::count(machine.log.begin(), machine.log.end(), "close mf H264"), 1);
}

TEST(EncoderSelection, ProbeOutputIsNotTheSessionsFirstFrame) {
    Machine machine{kAmd, {"mf Hevc"}};
    auto encoder = open_on(machine, std::nullopt, kAuto);
    ASSERT_TRUE(encoder) << encoder.error().message;
    ASSERT_EQ(machine.log.back(), "encode mf Hevc key");  // the probe happened

    auto first = (*encoder)->encode(false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->keyframe);
    // Byte 2 marks the encoder's second call: the probe was call 1 and its output was not handed
    // on as the session's first frame.
    EXPECT_EQ(Bytes(first->data.begin(), first->data.end()), Bytes{2});
    EXPECT_EQ(machine.log.back(), "encode mf Hevc");
}

// Each candidate is opened on a target of the format it reads; a target the capture cannot
// prepare is that candidate's failure, and the search goes on.
TEST(EncoderSelection, TargetThatCannotBePreparedIsTheCandidatesFailure) {
    Machine machine{kNvidia, {"nvenc Hevc"}};
    machine.converter_missing = true;
    auto encoder = open_on(machine, std::nullopt, kAuto);
    ASSERT_TRUE(encoder) << encoder.error().message;
    // "mf Av1" is missing between the two because its NV12 target failed before the opening was
    // reached. NVENC reads BGRA, which needs no converter here, so the search gets to HEVC.
    EXPECT_EQ(opened_labels(machine), (std::vector<std::string>{"nvenc Av1", "nvenc Hevc"}));

    Machine amd{kAmd, {"mf H264"}};
    amd.converter_missing = true;
    auto none = open_on(amd, std::nullopt, CodecChoice::H264);
    ASSERT_FALSE(none);
    EXPECT_TRUE(opened_labels(amd).empty());
    // The target source's error goes through the candidate's own failure text, just like an
    // opening error.
    EXPECT_EQ(none.error().message, "no usable hardware encoder (media foundation: no video processor)");
}

// Each kind of target carries its own format and size (a picture's are the picture's, as it
// is now), and an encoder configured for another size is refused on either kind.
TEST(FrameTargetSize, EachKindCarriesItsSizeAndAnotherConfiguredSizeIsRefused) {
    auto picture = std::make_shared<Picture>();
    picture->width = 640;
    picture->height = 360;
    const FrameTarget in_memory(PictureTarget{picture.get()}, picture);
    const FrameTarget texture(TextureTarget{nullptr, nullptr, PixelFormat::Nv12, 64, 32}, nullptr);
    const FrameTarget empty;
    // The test sets no format on the picture, so this also relies on Yuv420p being a Picture's
    // default.
    EXPECT_EQ(in_memory.format(), kCpuPicture);
    EXPECT_EQ(in_memory.texture(), nullptr);
    EXPECT_EQ(texture.format(), kTextureNv12);
    EXPECT_EQ(texture.picture(), nullptr);

    struct Case {
        // A reference, so the targets declared above must outlive the table.
        const FrameTarget& target;
        // The first two numbers are the width and height under test; the rest are the same in each
        // case.
        EncoderConfig config;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {in_memory, {640, 360, 60, 20000, 1}, nullptr},
        {in_memory, {640, 368, 60, 20000, 1}, "the frame target is 640x360, not the configured 640x368"},
        {texture, {64, 32, 60, 20000, 1}, nullptr},
        {texture, {128, 32, 60, 20000, 1}, "the frame target is 64x32, not the configured 128x32"},
        {empty, {64, 32, 60, 20000, 1}, "the frame target is 0x0, not the configured 64x32"},
    };
    for (const Case& c : cases) {
        const Status sized = check_target_size(c.target, c.config);
        ASSERT_EQ(sized.ok(), c.error == nullptr) << c.config.width << "x" << c.config.height;
        // The error is read just for a refused size; an accepted one has none.
        if (c.error) {
            EXPECT_EQ(sized.error().message, c.error);
        }
    }

    picture->width = 1280;  // a picture resized in place: the target tells its size now
    EXPECT_EQ(in_memory.width(), 1280u);
    // The same configuration was accepted above while the picture was 640 wide, so the size cannot
    // have been stored when the target was made.
    EXPECT_FALSE(check_target_size(in_memory, {640, 360, 60, 20000, 1}).ok());
}

TEST(EncoderSelection, NoCandidatesFailsWithAnEmptyList) {
    Machine machine;
    auto encoder = open_encoder({}, target_source(machine), std::nullopt, kAuto);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().message, "no usable hardware encoder ()");
}

TEST(EncoderSelection, FallbackLogLineUsesTheDisplayName) {
    // The display name "HEVC" differs from the enumerator name "Hevc" used in the failure lists,
    // and the error is inserted unchanged, with its own parentheses.
    EXPECT_EQ(encoder_fallback_log_line(Codec::Hevc, "no usable hardware encoder (x)"),
              "HEVC unavailable on this GPU (no usable hardware encoder (x)), using Auto");
    EXPECT_EQ(encoder_fallback_log_line(Codec::H264, "e"), "H.264 unavailable on this GPU (e), using Auto");
    EXPECT_EQ(encoder_fallback_log_line(Codec::Av1, "e"), "AV1 unavailable on this GPU (e), using Auto");
}

}  // namespace
}  // namespace veilcast
