// The NV12 converter: under Wine for real, creation fails with the device's HRESULT (no video
// processor); through fakes of the video device and context on Wine's real device, the calls
// the conversion is made of, the ring, and the drivers that lack a feature.
#include <windows.h>
#include <d3d11_1.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_video_processor.hpp"
#include "platform/windows/encode/nv12.hpp"
#include "support/temp_dir.hpp"
#include "windows/wine_video_processor.hpp"
#include "windows/video_device.hpp"

namespace veilcast {
namespace {

using Microsoft::WRL::ComPtr;
using test::VideoProcessorLog;

// Fixture with a real Direct3D device and a real 64x32 BGRA source texture. The video interfaces
// and the texture factory given to the converter are fakes that record into a VideoProcessorLog,
// so a test can drive the conversion where no video processor exists.
class Nv12 : public ::testing::Test {
protected:
    // A missing device is excusable under Wine without a display, so the test is skipped there; on
    // any other system it is a failure. Both outcomes keep the test body from running, so the
    // bodies use device_ and source_ unchecked.
    void SetUp() override {
        if (const HRESULT hr = test::create_video_device(device_); FAILED(hr)) {
            if (test::running_under_wine()) GTEST_SKIP() << "no Direct3D 11 device (Wine without a display)";
            FAIL() << "D3D11CreateDevice failed: " << std::hex << hr;
        }
        ASSERT_TRUE(SUCCEEDED(test::create_bgra_texture(device_.Get(), 64, 32, source_)));
    }
    // This runs after the body's locals are destroyed, so a converter made there has already
    // dropped its interfaces. A count above zero means that a reference leaked.
    void TearDown() override { EXPECT_EQ(test::live_video_fakes(), 0) << "a fake video object was not released"; }

    // The texture callback keeps a reference to the log, so the log must outlive the converter.
    // The tests declare the log first, and reverse destruction order then ends the converter
    // before it. The rate of 72 passed here is what the creation test expects to find in the
    // content description.
    Result<std::unique_ptr<Nv12Converter>> create(VideoProcessorLog& log) {
        auto fake = test::make_fake_video(log);
        ID3D11Device* device = device_.Get();
        Nv12Converter::VideoInterfaces video{fake.video_device, fake.video_context,
                                             [&log, device](const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) {
                                                 return test::fake_create_texture(log, device, desc, out);
                                             }};
        return Nv12Converter::create_with(std::move(video),
                                          TextureTarget{device, source_.Get(), PixelFormat::Bgra, 64, 32}, 72);
    }

    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11Texture2D> source_;
};

// This test goes through the public create() instead of the fakes, so it needs a device that
// really lacks a video processor. That is the reverse of the usual condition: it is skipped when
// not under Wine.
TEST_F(Nv12, WithoutAVideoProcessorCreationFailsWithTheDevicesHresult) {
    if (!test::running_under_wine()) GTEST_SKIP() << "the refusal is Wine's: this device has a video processor";
    auto converter = Nv12Converter::create(TextureTarget{device_.Get(), source_.Get(), PixelFormat::Bgra, 64, 32}, 60);
    ASSERT_FALSE(converter);
    const std::string& message = converter.error().message;
    EXPECT_TRUE(test::names_wines_missing_video_processor(message)) << message;
}

TEST_F(Nv12, CreationSetsUpOneProcessorAndARingOfFourNv12Targets) {
    VideoProcessorLog log;
    auto converter = create(log);
    ASSERT_TRUE(converter) << converter.error().message;
    // The whole string is compared, so an added, dropped or reordered call fails. The stream is
    // fully set up before the four output views, one for each ring slot.
    EXPECT_EQ(log.calls,
              "enumerator;processor;input view;stream colour space;output colour space;frame format;auto processing;"
              "output view;output view;output view;output view;");
    EXPECT_EQ(log.content.InputFrameFormat, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Input and output share the rate 72/1 and the size 64x32, so the processor is asked neither
    // to change the frame rate nor to scale.
    EXPECT_EQ(log.content.InputFrameRate.Numerator, 72u);
    EXPECT_EQ(log.content.InputFrameRate.Denominator, 1u);
    EXPECT_EQ(log.content.OutputFrameRate.Numerator, 72u);
    EXPECT_EQ(log.content.OutputFrameRate.Denominator, 1u);
    EXPECT_EQ(log.content.InputWidth, 64u);
    EXPECT_EQ(log.content.InputHeight, 32u);
    EXPECT_EQ(log.content.OutputWidth, 64u);
    EXPECT_EQ(log.content.OutputHeight, 32u);
    EXPECT_EQ(log.content.Usage, D3D11_VIDEO_USAGE_OPTIMAL_SPEED);
    EXPECT_EQ(log.rate_conversion_index, 0u);
    EXPECT_EQ(log.input_resource, source_.Get());
    EXPECT_EQ(log.input_desc.FourCC, 0u);
    EXPECT_EQ(log.input_desc.ViewDimension, D3D11_VPIV_DIMENSION_TEXTURE2D);
    EXPECT_EQ(log.input_desc.Texture2D.MipSlice, 0u);
    EXPECT_EQ(log.input_desc.Texture2D.ArraySlice, 0u);
    // Full-range RGB goes in and studio-range YCbCr comes out, both with BT.709 primaries: black
    // moves from 0 to luma 16 and white from 255 to 235.
    EXPECT_EQ(log.stream_color_space, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    EXPECT_EQ(log.output_color_space, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    EXPECT_EQ(log.frame_format, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    EXPECT_EQ(log.auto_processing, 0);
    // One texture attempt per slot, because the fake accepts the first set of bind flags. A driver
    // that refuses them causes eight attempts, as a later test shows.
    ASSERT_EQ(log.texture_descs.size(), 4u);
    for (const D3D11_TEXTURE2D_DESC& desc : log.texture_descs) {
        EXPECT_EQ(desc.Width, 64u);
        EXPECT_EQ(desc.Height, 32u);
        EXPECT_EQ(desc.MipLevels, 1u);
        EXPECT_EQ(desc.ArraySize, 1u);
        EXPECT_EQ(desc.Format, DXGI_FORMAT_NV12);
        EXPECT_EQ(desc.SampleDesc.Count, 1u);
        EXPECT_EQ(desc.SampleDesc.Quality, 0u);
        EXPECT_EQ(desc.Usage, D3D11_USAGE_DEFAULT);
        EXPECT_EQ(desc.BindFlags, static_cast<UINT>(D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER));
        EXPECT_EQ(desc.CPUAccessFlags, 0u);
        EXPECT_EQ(desc.MiscFlags, 0u);
    }
    for (const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC& desc : log.output_descs) {
        EXPECT_EQ(desc.ViewDimension, D3D11_VPOV_DIMENSION_TEXTURE2D);
        EXPECT_EQ(desc.Texture2D.MipSlice, 0u);
    }
}

TEST_F(Nv12, ADriverWithoutVideoContext1KeepsItsDefaultColourSpaces) {
    VideoProcessorLog log;
    log.has_context1 = false;
    auto converter = create(log);
    ASSERT_TRUE(converter) << converter.error().message;
    // The log names of both setters contain "colour space", so one search rules out the stream
    // call and the output call together. Creation must still succeed without them.
    EXPECT_EQ(log.calls.find("colour space"), std::string::npos) << log.calls;
}

// The fallback is made slot by slot: the converter asks for both bind flags again for each new
// texture, even after an earlier refusal, and then retries with the render target flag alone.
TEST_F(Nv12, ADriverRefusingEncoderBindableNv12GetsRenderTargetsOnly) {
    VideoProcessorLog log;
    log.refuse_encoder_bind = true;
    auto converter = create(log);
    ASSERT_TRUE(converter) << converter.error().message;
    ASSERT_EQ(log.texture_descs.size(), 8u);  // each slot: refused, then render target alone
    // Attempts come in pairs: even entries are the refused requests and odd entries the retries,
    // so entries 2 and 3 belong to slot 1.
    for (std::size_t i = 0; i < 8; i += 2) {
        EXPECT_EQ(log.texture_descs[i].BindFlags,
                  static_cast<UINT>(D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER));
        EXPECT_EQ(log.texture_descs[i + 1].BindFlags, static_cast<UINT>(D3D11_BIND_RENDER_TARGET));
    }
    // Refused attempts get no view: eight texture requests still end in four output views.
    EXPECT_EQ(log.output_resources.size(), 4u);
}

TEST_F(Nv12, EachFailingStepEndsCreationWithItsHresultAndReleasesWhatWasMade) {
    // Each row breaks one step through a lambda without captures, which converts to the plain
    // function pointer. The error text is only the expected start of the message.
    struct Case {
        const char* what;
        void (*arrange)(VideoProcessorLog&);
        const char* error;
    };
    const Case cases[] = {
        {"enumerator", [](VideoProcessorLog& l) { l.fail_enumerator = E_OUTOFMEMORY; },
         "CreateVideoProcessorEnumerator: "},
        {"processor", [](VideoProcessorLog& l) { l.fail_processor = E_FAIL; }, "CreateVideoProcessor: "},
        {"processor without an interface", [](VideoProcessorLog& l) { l.processor_without_interface = true; },
         "CreateVideoProcessor: "},
        {"input view", [](VideoProcessorLog& l) { l.fail_input_view = E_INVALIDARG; },
         "CreateVideoProcessorInputView: "},
        {"both texture kinds", [](VideoProcessorLog& l) { l.refuse_textures = true; }, "CreateTexture2D(NV12): "},
        {"output view", [](VideoProcessorLog& l) { l.fail_output_view = E_OUTOFMEMORY; },
         "CreateVideoProcessorOutputView: "},
    };
    for (const Case& c : cases) {
        // Two rows expect the same CreateVideoProcessor prefix, so the label is what tells them
        // apart in a failure report.
        SCOPED_TRACE(c.what);
        VideoProcessorLog log;
        c.arrange(log);
        auto converter = create(log);
        ASSERT_FALSE(converter);
        // Finding the prefix at position 0 means that the message starts with it; the text that
        // follows is not compared.
        EXPECT_EQ(converter.error().message.rfind(c.error, 0), 0u) << converter.error().message;
        // Counting inside the loop ties a leak to the row that caused it and shows that the failed
        // creation itself let go of the interfaces, without waiting for the end of the test.
        EXPECT_EQ(test::live_video_fakes(), 0);
    }
}

TEST_F(Nv12, ConversionsWalkTheRingAndAFailedBlitStillAdvancesIt) {
    VideoProcessorLog log;
    auto converter = create(log);
    ASSERT_TRUE(converter) << converter.error().message;
    // These pointers hold no reference, since each returned texture handle ends with its loop
    // pass. They are compared for identity and not dereferenced.
    std::vector<ID3D11Texture2D*> handed;
    for (int i = 0; i < 5; ++i) {
        auto texture = (*converter)->convert();
        ASSERT_TRUE(texture) << texture.error().message;
        handed.push_back(texture->Get());
    }
    // The textures of slots 0, 1, 2, 3, 0, in the order they were made.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<ID3D11Resource*>(handed[i]), log.output_resources[i % 4]) << i;
    // The fifth blit wraps round to slot 0 and must reuse that slot's view, while slot 1 has a
    // view of its own.
    EXPECT_EQ(log.blt_views[0], log.blt_views[4]);
    EXPECT_NE(log.blt_views[0], log.blt_views[1]);
    EXPECT_EQ(log.blt_frame, 0u);
    EXPECT_EQ(log.blt_stream_count, 1u);
    EXPECT_TRUE(log.blt_stream.Enable);
    EXPECT_EQ(log.blt_stream.OutputIndex, 0u);
    EXPECT_EQ(log.blt_stream.InputFrameOrField, 0u);
    EXPECT_EQ(log.blt_stream.PastFrames, 0u);
    EXPECT_EQ(log.blt_stream.FutureFrames, 0u);
    EXPECT_NE(log.blt_stream.pInputSurface, nullptr);
    EXPECT_EQ(log.blt_stream.ppPastSurfaces, nullptr);
    EXPECT_EQ(log.blt_stream.pInputSurfaceRight, nullptr);

    // Five conversions leave the ring at slot 5 % 4 = 1. The failed blit uses up that slot, so the
    // next success must return slot 2; a ring that stood still on failure would return slot 1.
    log.fail_blt = E_FAIL;
    auto failed = (*converter)->convert();  // slot 1
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("VideoProcessorBlt: ", 0), 0u);
    log.fail_blt = S_OK;
    auto next = (*converter)->convert();  // slot 2
    ASSERT_TRUE(next);
    EXPECT_EQ(static_cast<ID3D11Resource*>(next->Get()), log.output_resources[2]);
}

}  // namespace
}  // namespace veilcast
