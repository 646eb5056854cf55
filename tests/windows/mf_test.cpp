// The Media Foundation encoder. Under Wine for real: the adapter's enumeration lists no hardware
// encoder, so every codec fails with its text. Through a fake transform and a converter over
// fake video interfaces (Wine has neither): the opening's settings, the event loop, key frames
// and bitrate changes.
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mferror.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "encoder/encoder.hpp"
#include "fakes/fake_mft.hpp"
#include "fakes/fake_video_processor.hpp"
#include "platform/windows/com_apartment.hpp"
#include "platform/windows/encode/mf.hpp"
#include "support/temp_dir.hpp"
#include "windows/video_device.hpp"

namespace veilcast {
namespace {

using Microsoft::WRL::ComPtr;
using test::FakeMft;

// Codec API properties, from the Windows SDK's codecapi.h.
constexpr GUID kLowLatency = {0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
constexpr GUID kRateControl = {0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
constexpr GUID kMeanBitRate = {0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
constexpr GUID kBPictures = {0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
constexpr GUID kGopSize = {0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
constexpr GUID kQualityVsSpeed = {0x98332df8, 0x03cd, 0x476b, {0x89, 0xfa, 0x3f, 0x9e, 0x44, 0x2d, 0xec, 0x9f}};
constexpr GUID kForceKeyFrame = {0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};

class MediaFoundation : public ::testing::Test {
protected:
    // The service thread's apartment, joined before and left after everything else here.
    const ComApartment apartment_{ApartmentKind::MultiThreaded};

    void SetUp() override {
        if (const HRESULT hr = test::create_video_device(device_); FAILED(hr)) {
            if (test::running_under_wine()) GTEST_SKIP() << "no Direct3D 11 device (Wine without a display)";
            FAIL() << "D3D11CreateDevice failed: " << std::hex << hr;
        }
        ASSERT_TRUE(SUCCEEDED(test::create_bgra_texture(device_.Get(), 64, 32, source_)));
        target_ = FrameTarget(TextureTarget{device_.Get(), source_.Get(), PixelFormat::Bgra, 64, 32}, nullptr);
    }
    void TearDown() override {
        mft.Reset();
        EXPECT_EQ(FakeMft::live, 0) << "the transform was not released";
        EXPECT_EQ(test::live_video_fakes(), 0) << "the converter was not released";
    }

    // The fake transform found for every codec, and a converter over fake video interfaces.
    MfSources fake_sources(std::string name = "Fake encoder") {
        MfSources sources;
        sources.find_transform = [this, name](const GUID& subtype, const LUID& luid) -> Result<FoundTransform> {
            found_subtype = subtype;
            found_luid = luid;
            return FoundTransform{name, mft};
        };
        sources.create_converter = [this](const TextureTarget& source, std::uint32_t fps) {
            auto fake = test::make_fake_video(video_log);
            ID3D11Device* device = source.device;
            return Nv12Converter::create_with({fake.video_device, fake.video_context,
                                               [this, device](const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) {
                                                   return test::fake_create_texture(video_log, device, desc, out);
                                               }},
                                              source, fps);
        };
        return sources;
    }

    // The default configuration is 64x32 at 60 frames per second, 20000 kbit/s and preset 4. The
    // opening test below expects these as 20000000 bit/s and a quality value of 50.
    Result<std::unique_ptr<Encoder>> open(Codec codec, EncoderConfig config = {64, 32, 60, 20000, 4}) {
        return open_mf_encoder(codec, config, target_, fake_sources());
    }

    // The search runs to the end so that the latest setting wins: after a bitrate change the list
    // holds both the opening value and the new one. The result is null if the property was never
    // set, and it points into the list, so read it before the encoder sets anything more.
    const test::CodecValue* value_of(const GUID& property) const {
        const test::CodecValue* last = nullptr;
        for (const auto& value : mft->codec_values) {
            if (IsEqualGUID(value.property, property)) last = &value;
        }
        return last;
    }

    ComPtr<FakeMft> mft = FakeMft::make();
    test::VideoProcessorLog video_log;
    GUID found_subtype{};
    LUID found_luid{};
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11Texture2D> source_;
    FrameTarget target_;
};

std::uint32_t attribute(IMFAttributes* attributes, const GUID& key) {
    // The start value stays in place when the key is absent, so a missing attribute fails the
    // comparison instead of passing as 0.
    UINT32 value = 0xFFFFFFFF;
    attributes->GetUINT32(key, &value);
    return value;
}

TEST_F(MediaFoundation, WineListsNoHardwareEncoderForAnyCodec) {
    if (!test::running_under_wine()) GTEST_SKIP() << "a Windows machine may have a hardware encoder";
    const auto candidates = platform_encoder_candidates(0x1002, {64, 32, 60, 20000, 1});
    const FrameTargetSource targets = [&](FrameFormat format) -> Result<FrameTarget> {
        EXPECT_EQ(format, (FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra}));
        return target_;
    };
    auto encoder = open_encoder(candidates, targets, std::nullopt, CodecChoice::Auto);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(
        encoder.error().message,
        "no usable hardware encoder (media foundation: Av1: no hardware MFT on this GPU; "
        "media foundation: Hevc: no hardware MFT on this GPU; media foundation: H264: no hardware MFT on this GPU)");
}

// The fake transform registered in the prefix as a hardware encoder (and a COM server) for the
// length of a scope.
class RegisteredFakeMft {
public:
    // A constructor cannot return an error, so ok_ stays false unless the last step, MFTRegister,
    // succeeds. The test must check ok() before it relies on the registration.
    explicit RegisteredFakeMft(const GUID& subtype) {
        const std::wstring key = clsid_key();
        // Wine maps Z: to the root of the Unix file system by default, so an absolute Unix path
        // becomes a Windows one: /a/b.dll turns into Z:\a\b.dll.
        const std::wstring server = std::wstring(L"Z:") + widen_path(VEILCAST_FAKE_MFT_SERVER);
        HKEY handle = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (key + L"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &handle, nullptr) != ERROR_SUCCESS) {
            return;
        }
        const wchar_t model[] = L"Both";
        RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
        RegSetValueExW(handle, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof(model));
        RegCloseKey(handle);
        MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, subtype};
        wchar_t name[] = L"veilcast fake encoder";
        ok_ = SUCCEEDED(MFTRegister(test::kFakeMftClsid, MFT_CATEGORY_VIDEO_ENCODER, name,
                                    MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT, 0, nullptr, 1, &output, nullptr));
    }
    ~RegisteredFakeMft() {
        // Both removals run even if the constructor stopped halfway. Their results are ignored
        // because there may be nothing to remove.
        MFTUnregister(test::kFakeMftClsid);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, clsid_key().c_str());
    }
    RegisteredFakeMft(const RegisteredFakeMft&) = delete;
    RegisteredFakeMft& operator=(const RegisteredFakeMft&) = delete;
    bool ok() const { return ok_; }

private:
    static std::wstring clsid_key() {
        wchar_t text[64];
        // The text form of a GUID, braces included, is 38 characters, so 64 leaves room for the
        // null.
        StringFromGUID2(test::kFakeMftClsid, text, 64);
        return std::wstring(L"Software\\Classes\\CLSID\\") + text;
    }
    static std::wstring widen_path(const char* path) {
        std::wstring wide;
        for (const char* p = path; *p; ++p) wide.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
        return wide;
    }
    bool ok_ = false;
};

TEST_F(MediaFoundation, TheSystemEnumerationFindsAndActivatesARegisteredHardwareEncoder) {
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    // Declared before the encoders so that it is destroyed after them: the COM server stays
    // registered for as long as an encoder from it exists.
    const RegisteredFakeMft registered(MFVideoFormat_H264);
    ASSERT_TRUE(registered.ok());
    MfSources sources = fake_sources();
    // Only the search for the transform is the system's. The converter stays fake because Wine has
    // no video processor to build a real one on.
    sources.find_transform = system_mf_sources().find_transform;
    auto encoder = open_mf_encoder(Codec::H264, {64, 32, 60, 20000, 1}, target_, sources);
    ASSERT_TRUE(encoder) << encoder.error().message;
    // Wine's activation objects carry no friendly name.
    EXPECT_EQ((*encoder)->name(), test::running_under_wine() ? "MF hardware MFT" : "MF veilcast fake encoder");
    auto frame = (*encoder)->encode(true);
    ASSERT_TRUE(frame) << frame.error().message;
    ASSERT_EQ(frame->data.size(), 16u);
    EXPECT_EQ(frame->data[1], 1);  // the output of the one picture it took
    EXPECT_TRUE(frame->keyframe);  // forced through its codec API
    // Registered for H.264 only: HEVC finds nothing.
    auto hevc = open_mf_encoder(Codec::Hevc, {64, 32, 60, 20000, 1}, target_, sources);
    ASSERT_FALSE(hevc);
    EXPECT_EQ(hevc.error().message, "Hevc: no hardware MFT on this GPU");
}

TEST_F(MediaFoundation, OpeningConfiguresTheAdaptersTransformForLowLatency) {
    const std::pair<Codec, GUID> cases[] = {
        {Codec::H264, MFVideoFormat_H264}, {Codec::Hevc, MFVideoFormat_HEVC}, {Codec::Av1, MFVideoFormat_AV1}};
    ComPtr<IDXGIDevice> dxgi;
    ASSERT_TRUE(SUCCEEDED(device_.As(&dxgi)));
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_TRUE(SUCCEEDED(dxgi->GetAdapter(&adapter)));
    DXGI_ADAPTER_DESC adapter_desc{};
    adapter->GetDesc(&adapter_desc);
    for (const auto& [codec, subtype] : cases) {
        SCOPED_TRACE(std::string(codec_enumerator_name(codec)));
        mft = FakeMft::make();
        auto encoder = open(codec);
        ASSERT_TRUE(encoder) << encoder.error().message;
        EXPECT_EQ((*encoder)->name(), "MF Fake encoder");
        EXPECT_EQ((*encoder)->codec(), codec);
        EXPECT_TRUE(IsEqualGUID(found_subtype, subtype));
        EXPECT_EQ(found_luid.LowPart, adapter_desc.AdapterLuid.LowPart);
        EXPECT_EQ(found_luid.HighPart, adapter_desc.AdapterLuid.HighPart);
        EXPECT_EQ(mft->calls, "attributes;d3d manager;output type;input type;begin streaming;start of stream;");
        EXPECT_EQ(attribute(mft->attributes.Get(), MF_TRANSFORM_ASYNC_UNLOCK), 1u);
        EXPECT_EQ(attribute(mft->attributes.Get(), MF_LOW_LATENCY), 1u);
        EXPECT_NE(mft->d3d_manager, 0u);

        ASSERT_EQ(mft->codec_values.size(), 6u);
        EXPECT_TRUE(IsEqualGUID(mft->codec_values[0].property, kLowLatency));
        EXPECT_EQ(mft->codec_values[0].type, VT_BOOL);
        EXPECT_EQ(mft->codec_values[0].value, 1u);
        const std::pair<GUID, std::uint32_t> expected[] = {
            {kRateControl, 0}, {kMeanBitRate, 20000000}, {kBPictures, 0}, {kGopSize, 0}, {kQualityVsSpeed, 50}};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(IsEqualGUID(mft->codec_values[i + 1].property, expected[i].first)) << i;
            EXPECT_EQ(mft->codec_values[i + 1].type, VT_UI4) << i;
            EXPECT_EQ(mft->codec_values[i + 1].value, expected[i].second) << i;
        }

        IMFMediaType* out = mft->output_type.Get();
        GUID guid{};
        out->GetGUID(MF_MT_MAJOR_TYPE, &guid);
        EXPECT_TRUE(IsEqualGUID(guid, MFMediaType_Video));
        out->GetGUID(MF_MT_SUBTYPE, &guid);
        EXPECT_TRUE(IsEqualGUID(guid, subtype));
        EXPECT_EQ(attribute(out, MF_MT_AVG_BITRATE), 20000000u);
        UINT32 a = 0, b = 0;
        MFGetAttributeSize(out, MF_MT_FRAME_SIZE, &a, &b);
        EXPECT_EQ(a, 64u);
        EXPECT_EQ(b, 32u);
        MFGetAttributeRatio(out, MF_MT_FRAME_RATE, &a, &b);
        EXPECT_EQ(a, 60u);
        EXPECT_EQ(b, 1u);
        MFGetAttributeRatio(out, MF_MT_PIXEL_ASPECT_RATIO, &a, &b);
        EXPECT_EQ(a, 1u);
        EXPECT_EQ(b, 1u);
        EXPECT_EQ(attribute(out, MF_MT_INTERLACE_MODE), static_cast<UINT32>(MFVideoInterlace_Progressive));
        EXPECT_EQ(attribute(out, MF_MT_VIDEO_NOMINAL_RANGE), static_cast<UINT32>(MFNominalRange_16_235));
        EXPECT_EQ(attribute(out, MF_MT_YUV_MATRIX), static_cast<UINT32>(MFVideoTransferMatrix_BT709));
        EXPECT_EQ(attribute(out, MF_MT_VIDEO_PRIMARIES), static_cast<UINT32>(MFVideoPrimaries_BT709));
        EXPECT_EQ(attribute(out, MF_MT_TRANSFER_FUNCTION), static_cast<UINT32>(MFVideoTransFunc_709));

        IMFMediaType* in = mft->input_type.Get();
        in->GetGUID(MF_MT_SUBTYPE, &guid);
        EXPECT_TRUE(IsEqualGUID(guid, MFVideoFormat_NV12));
        MFGetAttributeSize(in, MF_MT_FRAME_SIZE, &a, &b);
        EXPECT_EQ(a, 64u);
        EXPECT_EQ(b, 32u);
        EXPECT_EQ(attribute(in, MF_MT_INTERLACE_MODE), static_cast<UINT32>(MFVideoInterlace_Progressive));
        EXPECT_EQ(attribute(in, MF_MT_VIDEO_NOMINAL_RANGE), static_cast<UINT32>(MFNominalRange_16_235));
        EXPECT_EQ(attribute(in, MF_MT_YUV_MATRIX), static_cast<UINT32>(MFVideoTransferMatrix_BT709));

        // Its own converter, for the composed texture at the encoder's size and rate.
        EXPECT_EQ(video_log.input_resource, static_cast<ID3D11Resource*>(source_.Get()));
        EXPECT_EQ(video_log.content.OutputFrameRate.Numerator, 60u);

        mft->calls.clear();
        encoder->reset();
        EXPECT_EQ(mft->calls, "end of stream;end streaming;");
    }
}

TEST_F(MediaFoundation, PresetsMapToQualityVersusSpeed) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0},  {1, 0},  {2, 16},  {3, 33},  {4, 50},
                                                             {5, 66}, {6, 83}, {7, 100}, {12, 100}};
    for (const auto& [preset, quality] : cases) EXPECT_EQ(mf_quality_vs_speed(preset), quality) << preset;
}

TEST_F(MediaFoundation, PicturesGoThroughTheEventLoopWithKeyFramesOnRequest) {
    auto encoder = open(Codec::Hevc, {64, 32, 60, 20000, 1});
    ASSERT_TRUE(encoder) << encoder.error().message;
    mft->calls.clear();
    const bool asks[] = {true, false, true};
    for (int i = 0; i < 3; ++i) {
        auto frame = (*encoder)->encode(asks[i]);
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->keyframe, asks[i]);
        ASSERT_EQ(frame->data.size(), 16u);
        EXPECT_EQ(frame->data[1], i + 1);  // the output of this very picture
    }
    EXPECT_EQ(
        mft->calls,
        "need input;input;have output;output;need input;input;have output;output;need input;input;have output;output;");
    EXPECT_TRUE(mft->input_on_gpu);
    EXPECT_EQ(mft->sample_times, (std::vector<LONGLONG>{0, 166666, 333332}));
    EXPECT_EQ(mft->sample_durations, (std::vector<LONGLONG>{166666, 166666, 166666}));
    const auto* forced = value_of(kForceKeyFrame);
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(forced->type, VT_UI4);
    EXPECT_EQ(forced->value, 1u);

    ASSERT_TRUE((*encoder)->set_bitrate(7000));
    EXPECT_EQ(value_of(kMeanBitRate)->value, 7000000u);
}

TEST_F(MediaFoundation, OutputBeforeTheFirstInputIsDroppedAndAPendingRequestIsKept) {
    auto encoder = open(Codec::H264);
    ASSERT_TRUE(encoder) << encoder.error().message;
    // From here the fake sends only the events the test lists, which makes orders possible that
    // the automatic mode does not produce.
    mft->automatic = false;
    mft->events = {METransformHaveOutput, METransformNeedInput, METransformHaveOutput};
    mft->calls.clear();
    auto first = (*encoder)->encode(false);
    ASSERT_TRUE(first) << first.error().message;
    // Byte 0 numbers the outputs and byte 1 counts the inputs taken. The early output 1 is fetched
    // and thrown away, the request is answered with the picture, and output 2 is the one returned.
    EXPECT_EQ(first->data[0], 2);  // the second output: the first came before this picture
    EXPECT_EQ(first->data[1], 1);
    // Two requests in a row: the second is remembered, so the next picture goes in at once.
    mft->events = {METransformNeedInput, METransformNeedInput, METransformHaveOutput};
    mft->calls.clear();
    ASSERT_TRUE((*encoder)->encode(false));
    EXPECT_EQ(mft->calls, "need input;input;need input;have output;output;");
    // No request is listed this time. The picture can go in first only because the spare request
    // from the previous call was kept, and without it the encoder would wait for one that never
    // comes.
    mft->events = {METransformHaveOutput};
    mft->calls.clear();
    ASSERT_TRUE((*encoder)->encode(false));
    EXPECT_EQ(mft->calls, "input;have output;output;");
}

TEST_F(MediaFoundation, ATransformWithoutCodecApiOpensButCannotChangeItsBitrate) {
    // The argument makes a fake without ICodecAPI. It must replace the fixture's default before
    // the encoder is opened.
    mft = FakeMft::make(false);
    auto encoder = open(Codec::H264);
    ASSERT_TRUE(encoder) << encoder.error().message;
    EXPECT_TRUE(mft->codec_values.empty());
    auto frame = (*encoder)->encode(true);
    ASSERT_TRUE(frame) << frame.error().message;
    // A key frame that cannot be forced does not fail the picture: the frame comes back marked as
    // an ordinary one. A bitrate change has no such fallback and returns an error.
    EXPECT_FALSE(frame->keyframe);  // no way to force it
    auto refused = (*encoder)->set_bitrate(8000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no ICodecAPI");
}

TEST_F(MediaFoundation, FailuresNameTheCodec) {
    // The transform's input is the target's texture: another configured size is refused before
    // a transform is looked for.
    auto resized = open_mf_encoder(Codec::H264, {128, 64, 60, 20000, 1}, target_, fake_sources());
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().message, "H264: the frame target is 64x32, not the configured 128x64");
    EXPECT_TRUE(IsEqualGUID(found_subtype, GUID{})) << "no transform was looked for";

    MfSources sources = fake_sources("x");
    sources.find_transform = [](const GUID&, const LUID&) -> Result<FoundTransform> { return FoundTransform{}; };
    auto none = open_mf_encoder(Codec::Av1, {64, 32, 60, 20000, 1}, target_, sources);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Av1: no hardware MFT on this GPU");

    sources = fake_sources();
    video_log.fail_enumerator = E_OUTOFMEMORY;
    auto no_converter = open_mf_encoder(Codec::Hevc, {64, 32, 60, 20000, 1}, target_, sources);
    ASSERT_FALSE(no_converter);
    EXPECT_EQ(no_converter.error().message.rfind("Hevc: CreateVideoProcessorEnumerator: ", 0), 0u)
        << no_converter.error().message;

    // A transform whose events fail, or that gives none in time: the picture fails, and the
    // encoder stays usable.
    video_log.fail_enumerator = S_OK;
    auto encoder = open(Codec::H264);
    ASSERT_TRUE(encoder) << encoder.error().message;
    mft->automatic = false;
    mft->events.clear();
    mft->event_failure = MF_E_SHUTDOWN;
    auto frame = (*encoder)->encode(false);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message.rfind("IMFMediaEventGenerator::GetEvent: ", 0), 0u) << frame.error().message;
    mft->event_failure = S_OK;
    frame = (*encoder)->encode(false);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "the transform asked for no picture within 500 ms");
    mft->automatic = true;
    mft->events = {METransformNeedInput};
    EXPECT_TRUE((*encoder)->encode(false));
}

// A transform that takes two pictures before it gives the first output never announces one for
// a single picture: the picture (the opening's probe) fails in time with what happened, instead
// of waiting for an event that does not come.
TEST_F(MediaFoundation, ATransformThatWantsTwoPicturesBeforeItsFirstOutputFailsInTime) {
    mft->inputs_before_output = 2;
    auto encoder = open(Codec::H264);
    ASSERT_TRUE(encoder) << encoder.error().message;
    const auto started = std::chrono::steady_clock::now();
    auto frame = (*encoder)->encode(true);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "the transform gave no output within 500 ms: it asks for another picture first");
    EXPECT_EQ(mft->inputs, 1);
    EXPECT_EQ(mft->outputs, 0);
    EXPECT_LT(took, std::chrono::seconds(10)) << "bounded by the deadline, not by the test's time-out";
}

}  // namespace
}  // namespace veilcast
