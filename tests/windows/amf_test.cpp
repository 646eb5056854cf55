// AmfEncoder through the real verified-loading path against the fake amfrt64.dll, signed with
// the test authority and installed in the prefix's system directory, with a converter over fake
// video interfaces (Wine has no video processor): every property with its type and value, key
// frames, bitrate changes, the polling and every status text.
#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder.hpp"
#include "fakes/fake_amf_control.hpp"
#include "fakes/fake_video_processor.hpp"
#include "platform/windows/com_apartment.hpp"
#include "platform/windows/encode/amf.hpp"
#include "support/temp_dir.hpp"
#include "windows/wine_video_processor.hpp"
#include "windows/system_library.hpp"
#include "windows/video_device.hpp"

namespace veilcast {
namespace {

using Microsoft::WRL::ComPtr;
using namespace amf;
using test::AmfStep;
using test::FakeAmfControl;

// Drives the AMF encoder against a fake runtime DLL and compares what the runtime was told with
// tables of expected calls, properties and error texts. SetUp installs the DLL, loads it once for
// the fixture and takes its control block, then makes a device and a 64x32 BGRA texture that
// becomes target_. open() hands that target and the fake converters to open_amf_encoder. A test
// steers the runtime by writing to fake, then reads the recorded calls, properties and counters
// back from the same block. Encoders have to be gone before TearDown, which checks that the DLL
// was unloaded and no fake video object is left.
class Amf : public ::testing::Test {
protected:
    // The service thread's apartment: the automatic choice tries Media Foundation.
    const ComApartment apartment_{ApartmentKind::MultiThreaded};

    void SetUp() override {
        // The installed DLL carries the test authority's signature, so this authority must be
        // trusted before open() sends the encoder through the verified loading.
        test::trust_test_authority();
        installed_ = std::make_unique<test::InstalledFile>(test::system_directory() + L"\\amfrt64.dll",
                                                           test::fake_file(L"amfrt64.signed.dll"));
        ASSERT_TRUE(installed_->ok());
        // A process maps a DLL once, so the encoder's own load of the installed file reaches this
        // same instance and its control block. The reference held here also keeps the recorded
        // state alive while encoders come and go within one test.
        fake_ = LoadLibraryExW(L"amfrt64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        ASSERT_NE(fake_, nullptr);
        // The cast passes through void* because GetProcAddress returns a generic function pointer,
        // and some compilers warn about a direct cast to a different function type.
        const auto control = reinterpret_cast<test::FakeAmfControlFunction>(
            reinterpret_cast<void*>(GetProcAddress(fake_, "fake_amf_control")));
        const auto reset = reinterpret_cast<test::FakeAmfResetFunction>(
            reinterpret_cast<void*>(GetProcAddress(fake_, "fake_amf_reset")));
        ASSERT_TRUE(control && reset);
        reset();
        fake = control();

        // Only Wine may lack a device; on Windows the same failure fails the test. TearDown runs
        // after a skip too, so it must cope with a fixture that was only partly set up.
        if (const HRESULT hr = test::create_video_device(device_); FAILED(hr)) {
            if (test::running_under_wine()) GTEST_SKIP() << "no Direct3D 11 device (Wine without a display)";
            FAIL() << "D3D11CreateDevice failed: " << std::hex << hr;
        }
        ASSERT_TRUE(SUCCEEDED(test::create_bgra_texture(device_.Get(), 64, 32, source_)));
        // The target carries the device as a raw pointer, so the references in device_ and source_
        // must last as long as the target and the encoders opened on it.
        target_ = FrameTarget(TextureTarget{device_.Get(), source_.Get(), PixelFormat::Bgra, 64, 32}, nullptr);
    }
    // Works when called twice, which the last test needs: the second call finds fake_ null and
    // installed_ empty. The library is freed before the file is given up, because Windows does not
    // delete a DLL that is still mapped. The module handle is null afterwards only if each encoder
    // has dropped its own reference, so this doubles as a leak check.
    void TearDown() override {
        if (fake_) FreeLibrary(fake_);
        fake_ = nullptr;
        EXPECT_EQ(GetModuleHandleW(L"amfrt64.dll"), nullptr);
        EXPECT_EQ(test::live_video_fakes(), 0);
        installed_.reset();
    }

    // Each call of the factory makes a new set of fake video interfaces, but all of them write to
    // the one video_log. Textures of a second encoder are therefore appended after those of the
    // first, and a test must remember where its own begin. The lambdas hold this, so no converter
    // may outlive the fixture.
    Nv12ConverterFactory converters() {
        return [this](const TextureTarget& source, std::uint32_t fps) {
            auto video = test::make_fake_video(video_log);
            ID3D11Device* device = source.device;
            return Nv12Converter::create_with({video.video_device, video.video_context,
                                               [this, device](const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) {
                                                   return test::fake_create_texture(video_log, device, desc, out);
                                               }},
                                              source, fps);
        };
    }
    // The default configuration has the 64x32 size of target_; another size is refused, as the
    // opening failures show. Bitrates are given in kbps.
    Result<std::unique_ptr<Encoder>> open(Codec codec, EncoderConfig config = {64, 32, 60, 20000, 1}) {
        return open_amf_encoder(codec, config, target_, converters());
    }
    std::vector<std::wstring> property_names() const {
        std::vector<std::wstring> names;
        for (int i = 0; i < fake->component_property_count; ++i) names.emplace_back(fake->component_properties[i].name);
        return names;
    }

    // Obtained from the loaded DLL, so it must not be used once TearDown has freed the library.
    FakeAmfControl* fake = nullptr;
    test::VideoProcessorLog video_log;
    FrameTarget target_;
    std::unique_ptr<test::InstalledFile> installed_;
    HMODULE fake_ = nullptr;
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11Texture2D> source_;
};

// The type is compared as well as the value, because a bool true and an int64 1 would otherwise
// look the same in the table.
struct Expected {
    const wchar_t* name;
    std::uint32_t type;
    std::int64_t value;  // int64 or bool; for size and rate: first * 100000 + second
};

// Folds a size or a rate into one number so that a table row can hold it: 64x32 becomes 6400032
// and 60/1 becomes 6000001. The two halves stay distinct as long as the second is below 100000.
std::int64_t packed(const test::AmfProperty& p) {
    return p.type == AMF_VARIANT_SIZE || p.type == AMF_VARIANT_RATE ? std::int64_t(p.first) * 100000 + p.second
                                                                    : p.value;
}

TEST_F(Amf, EachCodecGetsItsPropertiesInOrder) {
    constexpr std::uint32_t I = AMF_VARIANT_INT64, B = AMF_VARIANT_BOOL, S = AMF_VARIANT_SIZE, R = AMF_VARIANT_RATE;
    // The configured 20000 kbps must arrive as 20000000 bits per second. The buffer size is one
    // picture's share of that: 20000000 / 60 = 333333, rounded down.
    const std::int64_t size = 64 * 100000 + 32, rate = 60 * 100000 + 1, bits = 20000000, vbv = 333333;
    struct Case {
        Codec codec;
        const wchar_t* component;
        std::vector<Expected> properties;
    };
    const Case cases[] = {
        {Codec::H264,
         L"AMFVideoEncoderVCE_AVC",
         {{L"Usage", I, 1},
          {L"FrameSize", S, size},
          {L"FrameRate", R, rate},
          {L"Profile", I, 100},
          {L"RateControlMethod", I, 1},
          {L"TargetBitrate", I, bits},
          {L"PeakBitrate", I, bits},
          {L"VBVBufferSize", I, vbv},
          {L"BPicturesPattern", I, 0},
          {L"IDRPeriod", I, 36000},
          {L"LowLatencyInternal", B, 1},
          {L"FillerDataEnable", B, 0},
          {L"QualityPreset", I, 1},
          {L"QueryTimeout", I, 50}}},
        {Codec::Hevc,
         L"AMFVideoEncoderHW_HEVC",
         {{L"HevcUsage", I, 1},
          {L"HevcFrameSize", S, size},
          {L"HevcFrameRate", R, rate},
          {L"HevcRateControlMethod", I, 3},
          {L"HevcTargetBitrate", I, bits},
          {L"HevcPeakBitrate", I, bits},
          {L"HevcVBVBufferSize", I, vbv},
          {L"HevcGOPSize", I, 36000},
          {L"HevcGOPSPerIDR", I, 1},
          {L"LowLatencyInternal", B, 1},
          {L"HevcFillerDataEnable", B, 0},
          {L"HevcQualityPreset", I, 10},
          {L"HevcQueryTimeout", I, 50}}},
        {Codec::Av1,
         L"AMFVideoEncoderHW_AV1",
         {{L"Av1Usage", I, 2},
          {L"Av1FrameSize", S, size},
          {L"Av1FrameRate", R, rate},
          {L"Av1RateControlMethod", I, 3},
          {L"Av1TargetBitrate", I, bits},
          {L"Av1PeakBitrate", I, bits},
          {L"Av1VBVBufferSize", I, vbv},
          {L"Av1GOPSize", I, 36000},
          {L"Av1EncodingLatencyMode", I, 3},
          {L"Av1AlignmentMode", I, 3},
          {L"Av1HeaderInsertionMode", I, 2},
          {L"Av1QualityPreset", I, 100},
          {L"Av1QueryTimeout", I, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(codec_enumerator_name(c.codec)));
        // The fake appends to its records. Setting the count to 0 and the first character of the
        // text to NUL empties them, so that each codec is compared with its own calls alone.
        fake->component_property_count = 0;
        fake->calls[0] = 0;
        auto encoder = open(c.codec);
        ASSERT_TRUE(encoder) << encoder.error().message;
        EXPECT_EQ((*encoder)->name(), "AMF");
        EXPECT_EQ((*encoder)->codec(), c.codec);
        EXPECT_STREQ(fake->calls, "AMFQueryVersion;AMFInit;CreateContext;InitDX11;CreateComponent;Component::Init;");
        // The version is packed in 16-bit fields with the major and minor numbers on top: 0x0001
        // and 0x0004 ask for 1.4, just as the 1.3 runtime below reports 0x0001 and 0x0003.
        EXPECT_EQ(fake->init_version, 0x0001000400240000u);
        EXPECT_EQ(fake->dx11_device, device_.Get());
        EXPECT_EQ(fake->dx_version, 111u);
        EXPECT_STREQ(fake->component_id, c.component);
        EXPECT_EQ(fake->init_format, AMF_SURFACE_NV12);
        EXPECT_EQ(fake->init_width, 64);
        EXPECT_EQ(fake->init_height, 32);
        // Asserting the count first keeps the loop within the recorded entries and also catches a
        // property that the table does not list.
        ASSERT_EQ(fake->component_property_count, static_cast<int>(c.properties.size()));
        for (std::size_t i = 0; i < c.properties.size(); ++i) {
            const test::AmfProperty& got = fake->component_properties[i];
            EXPECT_STREQ(got.name, c.properties[i].name) << i;
            EXPECT_EQ(got.type, c.properties[i].type) << i;
            EXPECT_EQ(packed(got), c.properties[i].value) << i;
        }
        // Emptied again so that the text holds the closing calls alone. The component was created
        // from the context and must be terminated and released before it.
        fake->calls[0] = 0;
        encoder->reset();
        EXPECT_STREQ(fake->calls, "Component::Terminate;Component::Release;Context::Terminate;Context::Release;");
    }
}

TEST_F(Amf, KeyFramesAreAskedForOnTheSurfaceAndReadFromTheOutputType) {
    struct Case {
        Codec codec;
        // Properties expected on the submitted surface, not on the component: the request applies
        // to one picture. The headers are asked for together with the key frame, so that a decoder
        // can start at this picture.
        std::vector<Expected> surface;
        const wchar_t* output_type;
    };
    const Case cases[] = {
        {Codec::H264,
         {{L"ForcePictureType", AMF_VARIANT_INT64, 2},
          {L"InsertSPS", AMF_VARIANT_BOOL, 1},
          {L"InsertPPS", AMF_VARIANT_BOOL, 1}},
         L"OutputDataType"},
        {Codec::Hevc,
         {{L"HevcForcePictureType", AMF_VARIANT_INT64, 2}, {L"HevcInsertHeader", AMF_VARIANT_BOOL, 1}},
         L"HevcOutputDataType"},
        {Codec::Av1,
         {{L"Av1ForceFrameType", AMF_VARIANT_INT64, 1}, {L"Av1ForceInsertSequenceHeader", AMF_VARIANT_BOOL, 1}},
         L"Av1OutputFrameType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(codec_enumerator_name(c.codec)));
        const std::size_t ring = video_log.output_resources.size();  // this encoder's converter's first slot
        auto encoder = open(c.codec);
        ASSERT_TRUE(encoder) << encoder.error().message;
        auto key = (*encoder)->encode(true);
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_TRUE(key->keyframe);
        ASSERT_EQ(key->data.size(), 20u);
        EXPECT_EQ(key->data[1], 0xAA);
        EXPECT_STREQ(fake->output_type_name, c.output_type);
        EXPECT_FALSE(fake->surface_observer);
        // The converter's NV12 texture, not the composed one, is what AMF wraps.
        EXPECT_NE(fake->surface_texture, static_cast<void*>(source_.Get()));
        // The second picture below is expected in the converter's next texture, ring + 1, so both
        // entries must exist before they are indexed.
        ASSERT_GE(video_log.output_resources.size(), ring + 2);
        EXPECT_EQ(static_cast<ID3D11Resource*>(fake->surface_texture), video_log.output_resources[ring]);
        ASSERT_EQ(fake->surface_property_count, static_cast<int>(c.surface.size()));
        for (std::size_t i = 0; i < c.surface.size(); ++i) {
            EXPECT_STREQ(fake->surface_properties[i].name, c.surface[i].name);
            EXPECT_EQ(fake->surface_properties[i].type, c.surface[i].type);
            EXPECT_EQ(fake->surface_properties[i].value, c.surface[i].value);
        }
        auto plain = (*encoder)->encode(false);
        ASSERT_TRUE(plain) << plain.error().message;
        EXPECT_FALSE(plain->keyframe);
        // The key frame request must not carry over: the next surface has no property at all.
        EXPECT_EQ(fake->surface_property_count, 0);
        EXPECT_EQ(static_cast<ID3D11Resource*>(fake->surface_texture), video_log.output_resources[ring + 1]);
        EXPECT_EQ(fake->live, 0) << "a surface, data or buffer was not released";
    }
}

TEST_F(Amf, OpeningFailuresGiveTheirTexts) {
    struct Case {
        const char* what;
        // A plain function pointer, so a case's lambda can capture nothing and works through the
        // control block it is given.
        void (*arrange)(FakeAmfControl&);
        EncoderConfig config;
        std::string error;  // empty: it opens
    };
    const EncoderConfig ok{64, 32, 60, 20000, 1};
    // Each row brings in one reason to fail, on top of a configuration that otherwise opens. A
    // refused target bitrate ends the opening, while a refused buffer size or quality preset is
    // tolerated.
    const Case cases[] = {
        {"a 1.3 runtime", [](FakeAmfControl& f) { f.runtime_version = 0x0001000300000000; }, ok,
         "open failed: AMD driver too old for AMF 1.4"},
        {"a failing version query", [](FakeAmfControl& f) { f.query_version_status = 1; }, ok,
         "open failed: AMD driver too old for AMF 1.4"},
        {"499 kbps", [](FakeAmfControl&) {}, {64, 32, 60, 499, 1}, "open failed: invalid arguments"},
        {"another size than the target's",
         [](FakeAmfControl&) {},
         {128, 64, 60, 20000, 1},
         "open failed: the frame target is 64x32, not the configured 128x64"},
        {"AMFInit", [](FakeAmfControl& f) { f.fail_step = AmfStep::Init; }, ok, "open failed: AMF_RESULT 1"},
        {"CreateContext",
         [](FakeAmfControl& f) {
             // A status other than the 1 of the neighbouring rows shows that the text carries the
             // number the runtime returned.
             f.fail_step = AmfStep::CreateContext;
             f.fail_status = 6;
         },
         ok, "open failed: AMF_RESULT 6"},
        {"InitDX11", [](FakeAmfControl& f) { f.fail_step = AmfStep::InitDX11; }, ok, "open failed: AMF_RESULT 1"},
        {"CreateComponent", [](FakeAmfControl& f) { f.fail_step = AmfStep::CreateComponent; }, ok,
         "open failed: AMF_RESULT 1"},
        {"Init", [](FakeAmfControl& f) { f.fail_step = AmfStep::ComponentInit; }, ok, "open failed: AMF_RESULT 1"},
        {"a refused TargetBitrate", [](FakeAmfControl& f) { std::wcscpy(f.refuse_property, L"TargetBitrate"); }, ok,
         "open failed: AMF_RESULT 1"},
        {"a refused VBVBufferSize", [](FakeAmfControl& f) { std::wcscpy(f.refuse_property, L"VBVBufferSize"); }, ok,
         ""},
        {"a refused QualityPreset", [](FakeAmfControl& f) { std::wcscpy(f.refuse_property, L"QualityPreset"); }, ok,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole block is copied and put back after the case, so that a failing step or refused
        // property does not leak into the next one.
        const FakeAmfControl saved = *fake;
        c.arrange(*fake);
        auto encoder = open(Codec::H264, c.config);
        if (c.error.empty()) {
            EXPECT_TRUE(encoder) << encoder.error().message;
        } else {
            ASSERT_FALSE(encoder);
            EXPECT_EQ(encoder.error().message, c.error);
        }
        *fake = saved;
    }
    // What was made before a failure is ended: the component, then the context.
    fake->fail_step = AmfStep::ComponentInit;
    fake->calls[0] = 0;
    ASSERT_FALSE(open(Codec::Hevc));
    // The component is terminated although its Init failed, and the teardown has the same order as
    // that of an encoder that opened.
    EXPECT_STREQ(fake->calls,
                 "AMFQueryVersion;AMFInit;CreateContext;InitDX11;CreateComponent;Component::Init;"
                 "Component::Terminate;Component::Release;Context::Terminate;Context::Release;");
}

TEST_F(Amf, PicturesWaitForOutputAndFailuresKeepTheEncoderUsable) {
    auto encoder = open(Codec::H264);
    ASSERT_TRUE(encoder) << encoder.error().message;
    fake->repeats_per_picture = 3;  // the runtime is slow: polled again after 1 ms
    fake->queries = 0;
    auto slow = (*encoder)->encode(false);
    ASSERT_TRUE(slow) << slow.error().message;
    // Three answers without output and a fourth with the picture: 3 + 1 queries.
    EXPECT_EQ(fake->queries, 4);
    fake->repeats_per_picture = 0;

    fake->never_output = true;
    fake->queries = 0;
    auto none = (*encoder)->encode(false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "encoder produced no output in time");
    // With a runtime that gives nothing, the encoder stops after 20 queries and reports an error
    // instead of waiting for ever.
    EXPECT_EQ(fake->queries, 20);
    fake->never_output = false;

    struct Case {
        AmfStep step;
        std::uint64_t size;
        std::string error;
    };
    // The first four rows fail one runtime call on the way from the surface to the output buffer.
    // In the last one each call succeeds, but the picture is one byte over the 8 MiB limit.
    const Case cases[] = {
        {AmfStep::CreateSurface, 0, "AMF_RESULT 1"},
        {AmfStep::Submit, 0, "AMF_RESULT 1"},
        {AmfStep::Query, 0, "AMF_RESULT 1"},
        {AmfStep::QueryBuffer, 0, "AMF_RESULT 1"},
        {AmfStep::None, 8 * 1024 * 1024 + 1, "encoded frame larger than output buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fake->fail_step = c.step;
        fake->output_size = c.size;
        auto frame = (*encoder)->encode(false);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message, c.error);
        // The failure paths must release what they had already obtained, whichever step failed.
        EXPECT_EQ(fake->live, 0);
        fake->fail_step = AmfStep::None;
        // A picture of exactly 8 MiB, 8388608 bytes, still fits, which together with the failing
        // row pins the limit to the byte. That it is encoded at all shows that the failure before
        // it did not stick.
        fake->output_size = 8 * 1024 * 1024;
        auto next = (*encoder)->encode(false);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->data.size(), 8u * 1024 * 1024);
    }
}

TEST_F(Amf, BitrateChangesSetTheTargetThenThePeak) {
    auto encoder = open(Codec::Av1);
    ASSERT_TRUE(encoder) << encoder.error().message;
    // Drops the properties recorded while opening, so that the two entries below come from
    // set_bitrate alone.
    fake->component_property_count = 0;
    ASSERT_TRUE((*encoder)->set_bitrate(9000));
    ASSERT_EQ(fake->component_property_count, 2);
    EXPECT_STREQ(fake->component_properties[0].name, L"Av1TargetBitrate");
    EXPECT_EQ(fake->component_properties[0].value, 9000000);
    EXPECT_STREQ(fake->component_properties[1].name, L"Av1PeakBitrate");
    EXPECT_EQ(fake->component_properties[1].value, 9000000);

    auto refused = (*encoder)->set_bitrate(500001);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid arguments");
    // The fake counts a property it refuses too. One entry therefore means that the target was
    // tried, and that set_bitrate returned before it touched the peak.
    std::wcscpy(fake->refuse_property, L"Av1TargetBitrate");
    fake->component_property_count = 0;
    refused = (*encoder)->set_bitrate(8000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "AMF_RESULT 1");
    EXPECT_EQ(fake->component_property_count, 1);  // the peak is left as it was
}

TEST_F(Amf, OnlyTheOverrideTriesAmfAndAMissingRuntimeFailsBeforeLoading) {
    // Hands out the fixture's target whatever is asked for; the format is checked here, so an
    // encoder wanting anything but a BGRA Direct3D 11 texture fails the test.
    const FrameTargetSource targets = [&](FrameFormat format) -> Result<FrameTarget> {
        EXPECT_EQ(format, (FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra}));
        return target_;
    };
    // A 1.3 runtime is refused on opening, so AMF could not supply the encoder even if the
    // automatic choice wrongly tried it.
    fake->runtime_version = 0x0001000300000000;
    const auto candidates = platform_encoder_candidates(0x1002, {64, 32, 60, 20000, 1});
    fake->calls[0] = 0;
    auto automatic = open_encoder(candidates, targets, std::nullopt, CodecChoice::H264);
    ASSERT_FALSE(automatic);
    EXPECT_EQ(std::string(fake->calls), "");  // AMF is never tried without the override
    auto asked = open_encoder(candidates, targets, std::string("AMF"), CodecChoice::Hevc);
    ASSERT_FALSE(asked);
    // Wine has no video processor: the real converter fails first, with its HRESULT.
    const std::string prefix = "no usable hardware encoder (amf Hevc: ";
    // rfind with position 0 tests for a prefix. It has to hold before substr can cut the prefix
    // off. The name was given as "AMF" and is matched regardless of case, since "amf" below finds
    // the same candidate.
    ASSERT_EQ(asked.error().message.rfind(prefix, 0), 0u) << asked.error().message;
    EXPECT_TRUE(test::names_wines_missing_video_processor(asked.error().message.substr(prefix.size())))
        << asked.error().message;

    // Called by hand to unload the DLL and remove its file, so that the next opening finds no
    // runtime. target_ stays valid, because the device and the texture are kept; GoogleTest calls
    // TearDown once more after the body.
    TearDown();
    const std::string path = test::utf8(test::system_directory()) + "\\amfrt64.dll";
    auto missing = open_encoder(candidates, targets, std::string("amf"), CodecChoice::Av1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no usable hardware encoder (amf Av1: " + path + " not found)");
}

}  // namespace
}  // namespace veilcast
