// The DXGI capture and its Direct3D 11 passes. Wine lists its real adapters and outputs and runs
// Direct3D 11, but cannot duplicate an output: the listing, the opening up to DuplicateOutput and
// every pass run for real; the duplication is played by the test duplication on the same device.
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "platform/windows/capture/capture_dxgi.hpp"
#include "video/stream_rules.hpp"
#include "platform/windows/capture/shader_compile.hpp"
#include "support/temp_dir.hpp"
#include "video/bench.hpp"
#include "video/gputimer.hpp"
// The Windows headers define `near` (and `far`) as nothing; the contract suite has a `near`.
#undef near
#undef far
#include "video/capture_contract.hpp"
#include "video/pointer_cases.hpp"
#include "video/priority.hpp"
#include "video/session_fakes.hpp"
#include "video/snapshot.hpp"
#include "windows/test_duplication.hpp"

namespace veilcast {
namespace {

using Microsoft::WRL::ComPtr;
using test::TestDesktop;
using test::TestDuplicationSource;

// The capture's own device on the first adapter.
ComPtr<ID3D11Device> first_adapter_device() {
    ComPtr<IDXGIFactory1> factory;
    ComPtr<IDXGIAdapter1> adapter;
    // Any failure gives null, which the fixture turns into a skip under Wine or a failure on
    // Windows.
    if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))) || FAILED(factory->EnumAdapters1(0, &adapter))) {
        return nullptr;
    }
    auto device = create_capture_device(adapter.Get());
    return device ? *device : nullptr;
}

// Returns once the GPU has done everything queued on the device's immediate context.
void wait_for_gpu(ID3D11Device* device) {
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    // An event query has no begin: it completes once the GPU has finished all commands issued
    // before its End.
    D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
    ComPtr<ID3D11Query> done;
    // Without a query there is nothing to wait on, so the function returns at once and the work
    // may still be running.
    if (FAILED(device->CreateQuery(&desc, &done))) return;
    context->End(done.Get());
    // GetData answers S_FALSE while the work is pending. Its flags are 0, so the call also flushes
    // the queued commands; unflushed, they might never run and the loop would not end. An error
    // code ends the loop too, so a removed device does not hang it.
    BOOL finished = FALSE;
    while (context->GetData(done.Get(), &finished, sizeof finished, 0) == S_FALSE) Sleep(0);
}

// True for the two rotations that exchange width and height; 180° keeps them.
bool turned(DXGI_MODE_ROTATION rotation) {
    return rotation == DXGI_MODE_ROTATION_ROTATE90 || rotation == DXGI_MODE_ROTATION_ROTATE270;
}

// The bytes lie as B, G, R, A, so a little-endian read gives alpha on top: 33 22 11 FF becomes
// 0xFF112233. Rows are found through the stride, which may be larger than width × 4, and memcpy
// avoids an unaligned read.
std::uint32_t pixel_at(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
    std::uint32_t value = 0;
    std::memcpy(&value, image.pixels.data() + image.stride * y + std::size_t{x} * 4, 4);
    return value;  // 0xAARRGGBB
}

// The test's side and the capture share one TestDesktop: a test paints on it, moves its pointer or
// makes it fail, then calls acquire and composed and looks at the pixels. The capture also runs on
// the fixture's own device, which lets TearDown wait for the work it queued.
class DxgiCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = first_adapter_device();
        if (!device_) {
            if (test::running_under_wine()) GTEST_SKIP() << "no Direct3D 11 device (Wine without a display)";
            FAIL() << "no Direct3D 11 device";
        }
    }

    // A capture of a width × height desktop (as the user sees it) whose duplication has the given
    // rotation; its mode is the desktop turned back when the rotation is 90° or 270°.
    std::unique_ptr<DxgiCapture> open(std::uint32_t width, std::uint32_t height,
                                      DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY,
                                      std::uint32_t rgb = 0x000000) {
        // The desktop holds the image as scanned out, so a turned monitor gets its sides
        // exchanged: open(64, 48) with 90° makes a 48 × 64 desktop. The monitor's rectangle below
        // keeps the upright size.
        desktop_->reset(turned(rotation) ? height : width, turned(rotation) ? width : height, rotation, rgb);
        MonitorInfo monitor;
        monitor.name = "\\\\.\\TEST1";
        monitor.adapter = "test adapter";
        monitor.rect = DesktopRect{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
        auto capture = DxgiCapture::create(monitor, device_, std::make_unique<TestDuplicationSource>(desktop_));
        EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message);
        return capture.ok() ? std::move(*capture) : nullptr;
    }

    // Wine kills a process that ends while its software renderer still has work queued.
    void TearDown() override {
        // The device is null when SetUp skipped or failed, and TearDown runs even then.
        if (device_) wait_for_gpu(device_.Get());
    }

    // An error is recorded as a failure and then returned as RestartRequired, so callers always
    // have an outcome to compare. A test that expects an error must call acquire_frame itself.
    CaptureOutcome acquire(DesktopCapture& capture, std::uint32_t timeout_ms = kMaxAcquireTimeoutMs) {
        auto outcome = capture.acquire_frame(timeout_ms);
        EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().message);
        return outcome.ok() ? *outcome : CaptureOutcome::RestartRequired;
    }

    // Draws the current picture and reads it back. It takes no new image from the desktop, so a
    // test can compose repeatedly, for instance at another stream size, after one acquire.
    BgraImage composed(DesktopCapture& capture) {
        const Status done = capture.compose_frame();
        EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
        auto image = read_composed_picture(capture);
        EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().message);
        return image.ok() ? std::move(*image) : BgraImage{};
    }

    // Desktop duplication lends one frame at a time: it must be released before the next is
    // acquired. Equal counts show that none was kept, including on the paths that took no image or
    // failed.
    void expect_every_frame_released() const {
        EXPECT_EQ(desktop_->frames_released, desktop_->frames_handed_out);
        EXPECT_EQ(desktop_->acquires_while_held, 0);
    }

    ComPtr<ID3D11Device> device_;
    // Shared with the duplication source, so replacing it gives the next capture a fresh desktop
    // with counters at zero, while an earlier capture keeps its own.
    std::shared_ptr<TestDesktop> desktop_ = std::make_shared<TestDesktop>();
};

TEST_F(DxgiCaptureTest, ListsWinesMonitorsAndOpensTheOutputOnItsAdapter) {
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error().message;
    ASSERT_FALSE(monitors->empty());
    const MonitorInfo& first = monitors->front();
    EXPECT_EQ(first.name.rfind("\\\\.\\DISPLAY", 0), 0u) << first.name;
    EXPECT_FALSE(first.adapter.empty());
    EXPECT_NE(first.vendor, 0u);
    EXPECT_NE(first.monitor_handle, 0u);
    if (test::running_under_wine()) {
        // Wine has one output: the whole X screen.
        EXPECT_EQ(first.rect, (DesktopRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
    }

    // Counts how often a duplication source is asked for. It must still be 1 after the index past
    // the end, which has to fail before the factory is reached.
    int sources = 0;
    const DuplicationSourceFactory test_source = [&](ComPtr<IDXGIOutput1> output) {
        ++sources;
        EXPECT_TRUE(output);
        return std::make_unique<TestDuplicationSource>(desktop_);
    };
    const auto& rect = first.rect;
    // The played desktop takes the size of the listed monitor, because here the capture is opened
    // on the real output and reports that output's size.
    desktop_->reset(static_cast<UINT>(rect.right - rect.left), static_cast<UINT>(rect.bottom - rect.top),
                    DXGI_MODE_ROTATION_IDENTITY, 0x203040);
    auto capture = open_dxgi_capture(0, test_source);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    EXPECT_EQ((*capture)->monitor().name, first.name);
    EXPECT_EQ((*capture)->desktop_width(), static_cast<std::uint32_t>(rect.right - rect.left));
    EXPECT_EQ((*capture)->desktop_height(), static_cast<std::uint32_t>(rect.bottom - rect.top));
    ID3D11Device* device = (*capture)->d3d11_device();
    ASSERT_NE(device, nullptr);
    if (!test::running_under_wine()) {  // Wine keeps no creation flags
        const UINT wanted = D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
        EXPECT_EQ(device->GetCreationFlags() & wanted, wanted);
    }
    EXPECT_GE(device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
    ComPtr<ID3D10Multithread> multithread;
    ASSERT_TRUE(SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&multithread))));
    // An immediate context may not be used from several threads at once unless the device's
    // multithread protection is on.
    EXPECT_TRUE(multithread->GetMultithreadProtected());
    EXPECT_EQ(acquire(**capture, 0), CaptureOutcome::Changed);
    EXPECT_EQ(pixel_at(composed(**capture), 5, 5), 0xFF203040u);

    // Indexes start at 0, so the number of monitors is the first one that does not exist. The
    // message must also carry the HRESULT.
    auto past_end = open_dxgi_capture(monitors->size(), test_source);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().message.rfind("monitor index not found", 0), 0u) << past_end.error().message;
    EXPECT_NE(past_end.error().message.find("0x887A0002"), std::string::npos);
    EXPECT_EQ(sources, 1);

    // The program's own duplication: Wine does not implement DuplicateOutput.
    auto real = open_capture(0);
    if (test::running_under_wine()) {
        ASSERT_FALSE(real.ok());
        EXPECT_EQ(real.error().message.rfind("DuplicateOutput: ", 0), 0u) << real.error().message;
        EXPECT_NE(real.error().message.find("0x80004001"), std::string::npos) << real.error().message;
    } else {
        EXPECT_TRUE(real.ok()) << real.error().message;
    }
}

TEST_F(DxgiCaptureTest, TexturesAndTargetsAreMadeAsTheEncoderAndThePassesNeedThem) {
    auto capture = open(640, 360);
    ASSERT_TRUE(capture);
    D3D11_TEXTURE2D_DESC desc{};
    capture->capture_texture()->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 640u);
    EXPECT_EQ(desc.Height, 360u);
    // Halving 640 gives 640, 320, 160, 80, 40, 20, 10, 5, 2, 1: ten levels. The longer side
    // decides the count.
    EXPECT_EQ(desc.MipLevels, 10u) << "the full chain down to 1 × 1";
    EXPECT_EQ(desc.ArraySize, 1u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(desc.SampleDesc.Count, 1u);
    EXPECT_EQ(desc.Usage, D3D11_USAGE_DEFAULT);
    // Direct3D generates mip levels only for a texture that can be both sampled and rendered to,
    // so GENERATE_MIPS depends on these two flags.
    EXPECT_EQ(desc.BindFlags, UINT{D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET});
    EXPECT_EQ(desc.MiscFlags, UINT{D3D11_RESOURCE_MISC_GENERATE_MIPS});

    auto target = capture->frame_target(kDxgiFrameFormat);
    ASSERT_TRUE(target.ok()) << target.error().message;
    ASSERT_NE(target->texture(), nullptr);
    EXPECT_EQ(target->texture()->device, capture->d3d11_device());
    ASSERT_NE(target->texture()->texture, nullptr);
    EXPECT_EQ(target->format(), kDxgiFrameFormat);
    EXPECT_EQ(target->width(), 640u);
    EXPECT_EQ(target->height(), 360u);
    target->texture()->texture->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 640u);
    EXPECT_EQ(desc.Height, 360u);
    // The composed picture already has the stream's size, so unlike the captured texture it needs
    // no smaller levels.
    EXPECT_EQ(desc.MipLevels, 1u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(desc.BindFlags, UINT{D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET});
    EXPECT_EQ(desc.MiscFlags, 0u);

    auto nv12 = capture->frame_target(FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Nv12});
    ASSERT_FALSE(nv12.ok());
    EXPECT_EQ(nv12.error().message, "the DXGI capture composes B G R A Direct3D 11 textures only");

    // The scale pass exists exactly while the stream size differs from the desktop size.
    EXPECT_FALSE(capture->scales());
    ASSERT_TRUE(capture->set_stream_size(320, 180).ok());
    EXPECT_TRUE(capture->scales());
    EXPECT_EQ(capture->stream_width(), 320u);
    // Going back to the desktop's size must drop the scale pass again, not leave one that scales
    // 1:1.
    ASSERT_TRUE(capture->set_stream_size(640, 360).ok());
    EXPECT_FALSE(capture->scales());
    EXPECT_FALSE(capture->set_stream_size(0, 10).ok());
    EXPECT_EQ(capture->stream_width(), 640u) << "a refused size leaves the picture as it was";
}

TEST_F(DxgiCaptureTest, OnlyANewImageIsTakenAndEveryFrameIsReleased) {
    auto capture = open(256, 256);
    ASSERT_TRUE(capture);
    EXPECT_EQ(acquire(*capture, 0), CaptureOutcome::Changed) << "the whole desktop comes first";
    EXPECT_EQ(pixel_at(composed(*capture), 100, 100), 0xFF000000u);

    // The square covers 90 to 109 in both directions, so the probe at 100, 100 lies well inside
    // it.
    desktop_->paint(90, 90, 20, 20, 0xFF0000);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed);
    EXPECT_EQ(pixel_at(composed(*capture), 100, 100), 0xFFFF0000u);

    // Nothing was painted since the last acquire, so this one has to wait out its timeout.
    // Counting the wait shows that Unchanged came from the duplication and not from a shortcut.
    const int waits = desktop_->timed_out_waits;
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);
    EXPECT_EQ(desktop_->timed_out_waits, waits + 1);

    // A present time without accumulated frames is no new image: the copy is not made.
    desktop_->paint(90, 90, 20, 20, 0x00FF00);
    desktop_->accumulated_frames = 0;
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);
    EXPECT_EQ(pixel_at(composed(*capture), 100, 100), 0xFFFF0000u);
    desktop_->accumulated_frames = 3;
    // Several accumulated frames still make one image to take: the probe shows the latest paint,
    // and the green one skipped above does not come back.
    desktop_->paint(90, 90, 20, 20, 0x0000FF);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed);
    EXPECT_EQ(pixel_at(composed(*capture), 100, 100), 0xFF0000FFu);

    // Queued results are returned by the duplication before it looks at the desktop. The timeout
    // must leave the new image unconsumed.
    desktop_->acquire_results.push_back(DXGI_ERROR_WAIT_TIMEOUT);
    desktop_->paint(0, 0, 1, 1, 0xFFFFFF);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed) << "the image waits for the next acquire";

    desktop_->acquire_results.push_back(DXGI_ERROR_DEVICE_REMOVED);
    // Called directly because the acquire helper would record the expected error as a failure. A
    // removed device is an error, unlike a lost duplication, which the capture replaces itself.
    auto removed = capture->acquire_frame(16);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().message.rfind("AcquireNextFrame: ", 0), 0u) << removed.error().message;
    EXPECT_NE(removed.error().message.find("0x887A0005"), std::string::npos) << removed.error().message;
    expect_every_frame_released();
}

TEST_F(DxgiCaptureTest, PointerUpdatesAndShapes) {
    auto capture = open(128, 128);
    ASSERT_TRUE(capture);
    ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);

    desktop_->move_pointer(10, 20, true);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed) << "the pointer is drawn into the picture";
    EXPECT_TRUE(capture->pointer().visible);
    EXPECT_EQ(capture->pointer().x, 10);
    EXPECT_EQ(capture->pointer().y, 20);
    // The serial counts the shapes that were read. It is 0 here because the pointer has moved but
    // no shape has come yet, and it goes to 1 and 2 below.
    EXPECT_EQ(capture->pointer().shape_serial, 0u);

    // With the pointer not drawn, its updates no longer change the picture, so acquire reports
    // Unchanged. The pointer state must follow all the same, including positions left of the
    // desktop such as -3.
    capture->set_draw_pointer(false);
    desktop_->move_pointer(-3, 7, false);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged) << "the headset draws the pointer itself";
    EXPECT_FALSE(capture->pointer().visible);
    EXPECT_EQ(capture->pointer().x, -3);

    const test::PointerCase beam = test::monochrome_quadrants({});
    DXGI_OUTDUPL_POINTER_SHAPE_INFO info{beam.info.type, beam.info.width, beam.info.height, beam.info.pitch,
                                         POINT{5, 7}};
    desktop_->set_shape(info, beam.shape);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);
    // A reference to the capture's live state: the later checks read it again after further
    // acquires without fetching it anew.
    const PointerState& pointer = capture->pointer();
    EXPECT_EQ(pointer.shape_serial, 1u);
    EXPECT_EQ(pointer.shape, beam.shape);
    EXPECT_EQ(pointer.shape_info.type, 1u);
    // A monochrome shape stores its AND mask above its XOR mask, so the reported height of 64
    // belongs to a pointer 32 pixels high.
    EXPECT_EQ(pointer.shape_info.height, 64u);
    EXPECT_EQ(pointer.shape_info.pitch, 8u);
    EXPECT_EQ(pointer.shape_info.hot_x, 5);
    EXPECT_EQ(pointer.shape_info.hot_y, 7);
    // What the headset gets from it: the inverting quadrant black, outlined in white.
    const auto image = convert_pointer_shape(pointer.shape, pointer.shape_info);
    ASSERT_TRUE(image);
    const Bytes headset = headset_pointer_image(*image);
    // The image is 32 pixels wide with 4 bytes each: pixel (31, 31) starts at (31 × 32 + 31) × 4 =
    // 4092, and its alpha is byte 4095.
    EXPECT_EQ(headset[(31 * 32 + 31) * 4 + 3], 255);
    EXPECT_EQ(headset[(31 * 32 + 31) * 4], 0);
    EXPECT_EQ(headset[(31 * 32 + 15) * 4], 255) << "the outline beside the inverting part";

    // A smaller shape: the buffer takes exactly the reported size.
    const test::PointerCase small = test::solid_colour({}, 8, 200, 255);
    info = DXGI_OUTDUPL_POINTER_SHAPE_INFO{small.info.type, 8, 8, small.info.pitch, POINT{0, 0}};
    desktop_->set_shape(info, small.shape);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);
    EXPECT_EQ(pointer.shape_serial, 2u);
    EXPECT_EQ(pointer.shape.size(), small.shape.size());

    // A failed read leaves the last shape whole and the serial where it was.
    desktop_->fail_shape_reads = true;
    // Four rows with a pitch of 16 bytes make the 64 bytes. As the read fails, the shape, its
    // description and its serial must all stay those of the 8 × 8 pointer; a new description with
    // the old bytes would be read wrongly.
    desktop_->set_shape(DXGI_OUTDUPL_POINTER_SHAPE_INFO{2, 4, 4, 16, POINT{}}, Bytes(64, 0x11));
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);
    EXPECT_EQ(pointer.shape_serial, 2u);
    EXPECT_EQ(pointer.shape, small.shape);
    EXPECT_EQ(pointer.shape_info.width, 8u);

    // Drawn again: the shape changed while the headset drew it is drawn now.
    capture->set_draw_pointer(true);
    desktop_->fail_shape_reads = false;
    // The 8 × 8 pointer covers 40 to 47, so 43, 43 is inside. It shows level 200, 0xC8, of the
    // last shape that was read whole.
    desktop_->move_pointer(40, 40, true);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed);
    EXPECT_EQ(pixel_at(composed(*capture), 43, 43), 0xFFC8C8C8u);
    expect_every_frame_released();
}

TEST_F(DxgiCaptureTest, LostAccessIsRegainedAndTheLastPictureGoesOutAgain) {
    auto capture = open(320, 200, DXGI_MODE_ROTATION_IDENTITY, 0x112233);
    ASSERT_TRUE(capture);
    ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);

    // The acquire that meets the loss makes the new duplication itself. It returns Changed without
    // a new image, and the next acquire then brings the new duplication's first one.
    desktop_->lose_access();
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed) << "re-created: the picture is encoded again";
    // Opening the capture made the first duplication, the recovery the second.
    EXPECT_EQ(desktop_->duplicate_calls, 2);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed) << "the new duplication's first image";
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Unchanged);

    // An invalid call is handled like lost access: the duplication is made anew and the capture
    // goes on.
    desktop_->acquire_results.push_back(DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(acquire(*capture), CaptureOutcome::Changed);
    EXPECT_EQ(desktop_->duplicate_calls, 3);

    // While the duplication cannot be made (the secure desktop), each acquire pauses 100 ms.
    desktop_->lose_access();
    desktop_->failing_duplications = 2;
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(acquire(*capture, 0), CaptureOutcome::Unchanged);
        // The acquire's timeout is 0, so the time can come only from the capture's own pause. The
        // limit is 90 ms rather than 100 to leave room for the timer's granularity.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    }
    EXPECT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
    // Three duplications before, two failed attempts and the one that succeeded: 3 + 2 + 1 = 6.
    EXPECT_EQ(desktop_->duplicate_calls, 6);
    EXPECT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
    EXPECT_EQ(pixel_at(composed(*capture), 300, 190), 0xFF112233u);
    expect_every_frame_released();
}

TEST_F(DxgiCaptureTest, AChangedModeOrRotationIsARestartForGood) {
    struct Case {
        const char* name;
        UINT width, height;
        DXGI_MODE_ROTATION rotation;
    };
    // Size alone does not decide. The second row keeps the size and changes only the rotation, and
    // the last one keeps the rotation and exchanges the sides.
    const Case cases[] = {
        {"another resolution", 1280, 720, DXGI_MODE_ROTATION_IDENTITY},
        {"the same size upside down", 640, 360, DXGI_MODE_ROTATION_ROTATE180},
        {"turned to portrait", 640, 360, DXGI_MODE_ROTATION_ROTATE90},
        {"the sizes swapped", 360, 640, DXGI_MODE_ROTATION_IDENTITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case, so that duplicate_calls starts from zero and no changed
        // mode is carried over.
        desktop_ = std::make_shared<TestDesktop>();
        auto capture = open(640, 360);
        ASSERT_TRUE(capture);
        ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
        desktop_->change_mode(c.width, c.height, c.rotation);
        EXPECT_EQ(acquire(*capture), CaptureOutcome::RestartRequired);
        EXPECT_EQ(acquire(*capture, 0), CaptureOutcome::RestartRequired) << "it stays so";
        // One call for the opening and one after the change. The second acquire must return its
        // answer from memory, without asking for another duplication.
        EXPECT_EQ(desktop_->duplicate_calls, 2) << "no further duplication is tried";
        // acquire_change turns the lasting RestartRequired into an error with a text, whereas
        // acquire_frame returns it as an ordinary outcome.
        auto change = acquire_change(*capture, 0);
        ASSERT_FALSE(change.ok());
        EXPECT_EQ(change.error().message, "desktop resolution changed, restart required");
    }

    // A portrait monitor keeps its turned mode through a loss of access.
    desktop_ = std::make_shared<TestDesktop>();
    // The scan-out is 640 × 360 while the user sees 360 × 640. After the loss, the new
    // duplication's mode has to be compared with the turned size; compared with the upright one,
    // each recovery would look like a changed mode.
    auto portrait = open(360, 640, DXGI_MODE_ROTATION_ROTATE90);
    ASSERT_TRUE(portrait);
    EXPECT_EQ(portrait->rotation(), 2u);
    ASSERT_EQ(acquire(*portrait, 0), CaptureOutcome::Changed);
    desktop_->lose_access();
    EXPECT_EQ(acquire(*portrait), CaptureOutcome::Changed);
}

// The desktop as the user sees it (64 × 48, its corners marked in four colours) and the
// scan-out image that a monitor with this rotation hands out, by the rotation's mapping: 90° puts
// the upright top-left corner at the scan-out's bottom-left, 180° at its bottom-right, 270° at
// its top-right.
TEST_F(DxgiCaptureTest, RotatedMonitorsComeOutUpright) {
    constexpr std::uint32_t W = 64, H = 48;
    // Outside the corners, green follows x and blue follows y, so a shifted or mirrored picture
    // differs too, not only one with exchanged corners. The largest values are 63 × 3 = 189 and 47
    // × 5 = 235, so neither overflows its byte.
    const auto upright = [](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        if (x < 8 && y < 8) return 0xFFFF0000;            // top-left red
        if (x >= W - 8 && y < 8) return 0xFF00FF00;       // top-right green
        if (x < 8 && y >= H - 8) return 0xFF0000FF;       // bottom-left blue
        if (x >= W - 8 && y >= H - 8) return 0xFFFFFF00;  // bottom-right yellow
        return 0xFF000000u | (x * 3) << 8 | (y * 5);
    };
    for (const DXGI_MODE_ROTATION rotation :
         {DXGI_MODE_ROTATION_ROTATE90, DXGI_MODE_ROTATION_ROTATE180, DXGI_MODE_ROTATION_ROTATE270}) {
        SCOPED_TRACE(testing::Message() << "rotation " << rotation);
        desktop_ = std::make_shared<TestDesktop>();
        auto capture = open(W, H, rotation);
        ASSERT_TRUE(capture);
        desktop_->new_texture_each_frame = true;  // the pass's view follows the handed-out texture
        // The second round adds 1 to each pixel, so a pass still reading the first round's texture
        // would be off everywhere. In the blue corner the addition carries into green, 0xFF0000FF
        // to 0xFF000100, which does no harm because painted and expected values get the same sum.
        for (const std::uint32_t shift : {0u, 1u}) {
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    UINT sx = 0, sy = 0;
                    switch (rotation) {
                        // Traced for the upright top-left pixel (0, 0): 90° writes it to (0, 63)
                        // of the 48 × 64 scan-out, 180° to (63, 47) and 270° to (47, 0).
                        case DXGI_MODE_ROTATION_ROTATE90: sx = y, sy = W - 1 - x; break;
                        case DXGI_MODE_ROTATION_ROTATE180: sx = W - 1 - x, sy = H - 1 - y; break;
                        default: sx = H - 1 - y, sy = x; break;
                    }
                    desktop_->set_pixel(sx, sy, upright(x, y) + shift);
                }
            }
            ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
            const BgraImage image = composed(*capture);
            ASSERT_EQ(image.width, W);
            ASSERT_EQ(image.height, H);
            int wrong = 0;
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    // Each wrong pixel is counted, but only the first three are printed, so that a
                    // broken rotation does not flood the log with thousands of lines.
                    if (pixel_at(image, x, y) != upright(x, y) + shift && ++wrong < 4) {
                        ADD_FAILURE() << x << "," << y << ": " << std::hex << pixel_at(image, x, y);
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST_F(DxgiCaptureTest, ScalingMatchesTheBoxAverage) {
    auto capture = open(3840, 2160);
    ASSERT_TRUE(capture);
    // Every 2 × 2 block has its own level and the same spread inside: a filter reaching into a
    // neighbouring block moves the average by several levels. Blue carries a smooth wave for the
    // ratio of 3, whose trilinear sample lies between two mip levels.
    const auto sharp = [](std::uint32_t x, std::uint32_t y) {
        // Within a block the four pixels add 0, 20, 40 and 60 to its level, so the average is the
        // level plus 30. The block at x = 2, y = 0 has 7, 27, 47 and 67, which average 37. The
        // largest value is 179 + 60 = 239, still within a byte.
        return static_cast<int>(((x / 2) * 7 + (y / 2) * 13) % 180) + static_cast<int>(x & 1) * 20 +
               static_cast<int>(y & 1) * 40;
    };
    const auto smooth = [](double x, double y) { return 128.0 + 100.0 * std::sin(x / 300.0) * std::cos(y / 200.0); };
    for (std::uint32_t y = 0; y < 2160; ++y) {
        for (std::uint32_t x = 0; x < 3840; ++x) {
            // Sampled at the pixel's centre. The wave stays between 28 and 228, so rounding cannot
            // leave the range of a byte.
            const auto blue = static_cast<std::uint32_t>(std::lround(smooth(x + 0.5, y + 0.5)));
            // The alpha is deliberately not 0xFF: the checks for full alpha below then show that
            // the passes set it instead of copying the desktop's.
            desktop_->set_pixel(x, y, 0x7F000000u | static_cast<std::uint32_t>(sharp(x, y)) << 8 | blue);
        }
    }
    ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);

    // Composed anew from the same acquired image; both sizes below are made from this one acquire.
    ASSERT_TRUE(capture->set_stream_size(1920, 1080).ok());
    BgraImage half = composed(*capture);
    ASSERT_EQ(half.width, 1920u);
    int worst = 0;
    for (std::uint32_t y = 0; y < 1080; ++y) {
        for (std::uint32_t x = 0; x < 1920; ++x) {
            const double average = (sharp(2 * x, 2 * y) + sharp(2 * x + 1, 2 * y) + sharp(2 * x, 2 * y + 1) +
                                    sharp(2 * x + 1, 2 * y + 1)) /
                                   4.0;
            const std::uint32_t p = pixel_at(half, x, y);
            // The averages are whole numbers here, so truncating the difference to an int loses
            // nothing.
            worst = std::max(worst, static_cast<int>(std::fabs(((p >> 8) & 0xFF) - average)));
            ASSERT_EQ(p >> 24, 0xFFu) << "alpha is 1 everywhere";
        }
    }
    EXPECT_LE(worst, 1);

    ASSERT_TRUE(capture->set_stream_size(1280, 720).ok());
    const BgraImage third = composed(*capture);
    ASSERT_EQ(third.width, 1280u);
    double worst_blue = 0;
    // Every third pixel in both directions is enough for the smooth wave and saves eight ninths of
    // the work.
    for (std::uint32_t y = 0; y < 720; y += 3) {
        for (std::uint32_t x = 0; x < 1280; x += 3) {
            double average = 0;
            for (std::uint32_t dy = 0; dy < 3; ++dy) {
                for (std::uint32_t dx = 0; dx < 3; ++dx) {
                    average += std::lround(smooth(3 * x + dx + 0.5, 3 * y + dy + 0.5));
                }
            }
            average /= 9;
            const std::uint32_t p = pixel_at(third, x, y);
            worst_blue = std::max(worst_blue, std::fabs((p & 0xFF) - average));
            ASSERT_EQ(p >> 24, 0xFFu);
        }
    }
    // At a ratio of 3 the sample falls at mip level log2(3), about 1.58, and mixes averages of 2 ×
    // 2 and 4 × 4 pixels. This only approximates the 3 × 3 box, hence a wider tolerance than for
    // the exact half.
    EXPECT_LE(worst_blue, 3.0);
}

// Odd desktops stream at even sizes (4:2:0 encoders take nothing else): the odd last column
// and row are cropped by the copy, never scaled in, so every other pixel keeps its place.
TEST_F(DxgiCaptureTest, AnOddDesktopIsCroppedToItsEvenSizeNotScaled) {
    struct Case {
        std::uint32_t w, h, edge;
    };
    // The first desktop is odd in both directions and becomes 1000 × 600. The second is odd only
    // in height and becomes 2 × 2, the smallest even picture.
    for (const Case c : {Case{1001, 601, 500}, Case{2, 3, 1}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto capture = open(c.w, c.h);
        ASSERT_TRUE(capture);
        for (std::uint32_t y = 0; y < c.h; ++y) {
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const bool cropped = (c.w % 2 == 1 && x == c.w - 1) || (c.h % 2 == 1 && y == c.h - 1);
                // The left part up to the edge is white and the rest black, except for the white
                // column or row to be cropped. Scaling would shift the edge or let white from the
                // border bleed in; either gives wrong pixels.
                desktop_->set_pixel(x, y, x < c.edge || cropped ? 0xFFFFFFFFu : 0xFF000000u);
            }
        }
        ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
        const StreamSize size = stream_size(c.w, c.h, 0);
        ASSERT_EQ(capture->stream_width(), size.width);
        ASSERT_EQ(capture->stream_height(), size.height);
        // Asking for the even size must not switch the scale pass on, although the desktop itself
        // is one pixel larger.
        ASSERT_TRUE(capture->set_stream_size(size.width, size.height).ok());
        EXPECT_FALSE(capture->scales());
        const BgraImage image = composed(*capture);
        ASSERT_EQ(image.width, c.w & ~1u);
        ASSERT_EQ(image.height, c.h & ~1u);
        int wrong = 0;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                const std::uint32_t expected = x < c.edge ? 0xFFFFFFu : 0x000000u;
                // Alpha is masked out, and the comparison adds 1 for each wrong pixel.
                wrong += (pixel_at(image, x, y) & 0xFFFFFFu) != expected;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The table of pointer rules that the CPU compositor follows too, through the whole capture.
TEST_F(DxgiCaptureTest, FollowsThePointerRulesOfEveryCompositor) {
    // Multiplying by 0x010101 repeats the level in red, green and blue, which makes it a grey.
    constexpr std::uint32_t grey = test::kPointerBackground * 0x010101u;
    for (const test::PointerCase& c : test::pointer_cases()) {
        SCOPED_TRACE(c.name);
        desktop_ = std::make_shared<TestDesktop>();
        auto capture = open(c.desktop_width, c.desktop_height, DXGI_MODE_ROTATION_IDENTITY, grey);
        ASSERT_TRUE(capture);
        if (c.stream_width != c.desktop_width || c.stream_height != c.desktop_height) {
            ASSERT_TRUE(capture->set_stream_size(c.stream_width, c.stream_height).ok());
        }
        capture->set_draw_pointer(c.draw);
        // Position and shape are both set before the first acquire, so one frame has to deliver
        // them together with the desktop image.
        desktop_->move_pointer(c.x, c.y, c.visible);
        desktop_->set_shape(DXGI_OUTDUPL_POINTER_SHAPE_INFO{c.info.type, c.info.width, c.info.height, c.info.pitch,
                                                            POINT{c.info.hot_x, c.info.hot_y}},
                            c.shape);
        ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
        const BgraImage image = composed(*capture);
        for (const test::PointerProbe& probe : c.probes) {
            const std::uint32_t p = pixel_at(image, probe.x, probe.y);
            // Each probe has a single level, so one channel, green, is compared. The tolerance of
            // 2 leaves room for rounding in blending and scaling.
            EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), probe.level, 2) << "at " << probe.x << "," << probe.y;
            EXPECT_EQ(p >> 24, 0xFFu) << "the picture's alpha is kept";
        }
    }
}

// A new stream size makes a new pointer renderer; the shape it had is drawn again at once.
TEST_F(DxgiCaptureTest, ThePointerSurvivesAStreamSizeChange) {
    auto capture = open(128, 128);
    ASSERT_TRUE(capture);
    const test::PointerCase white = test::solid_colour({}, 16, 255, 255);
    desktop_->move_pointer(64, 64, true);
    desktop_->set_shape(DXGI_OUTDUPL_POINTER_SHAPE_INFO{2, 16, 16, white.info.pitch, POINT{}}, white.shape);
    ASSERT_EQ(acquire(*capture, 0), CaptureOutcome::Changed);
    EXPECT_EQ(pixel_at(composed(*capture), 70, 70), 0xFFFFFFFFu);
    // No acquire follows, so no new shape arrives and the pointer can come only from the one the
    // capture kept. At half size it covers 32 to 39, so 35 is inside it and 10 is plain desktop.
    ASSERT_TRUE(capture->set_stream_size(64, 64).ok());
    EXPECT_EQ(pixel_at(composed(*capture), 35, 35), 0xFFFFFFFFu);
    EXPECT_EQ(pixel_at(composed(*capture), 10, 10), 0xFF000000u);
}

TEST_F(DxgiCaptureTest, AFailedShaderCompileCarriesTheCompilersMessage) {
    auto compiled = compile_shaders(device_.Get(), "float4 ps() : SV_Target { return undefined_thing; }");
    ASSERT_FALSE(compiled.ok());
    // The source has no vertex shader, yet the error names the undefined identifier of the pixel
    // shader: the compiler parses the whole text for either entry point, and the vertex shader is
    // compiled first.
    EXPECT_NE(compiled.error().message.find("D3DCompile vs"), std::string::npos) << compiled.error().message;
    EXPECT_NE(compiled.error().message.find("undefined_thing"), std::string::npos) << compiled.error().message;
}

// Priorities, the bench's GPU timer and the snapshot all work on the capture's own device.
TEST_F(DxgiCaptureTest, PrioritiesBenchAndSnapshotUseTheCapturesDevice) {
    auto capture = open(640, 360, DXGI_MODE_ROTATION_IDENTITY, 0x405060);
    ASSERT_TRUE(capture);

    const std::vector<std::string> failed = raise_priorities(capture->d3d11_device());
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD{HIGH_PRIORITY_CLASS});
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
    if (test::running_under_wine()) {
        // Wine exports no GPU scheduling class call and refuses SetGPUThreadPriority.
        EXPECT_EQ(failed, (std::vector<std::string>{"GPU scheduling class", "GPU thread priority"}));
        EXPECT_EQ(priority_failure_line(failed), "priority: could not set GPU scheduling class, GPU thread priority");
    }
    // Priorities belong to the process and the thread, so they are put back; otherwise later tests
    // in this process would run with them.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);

    // A stream size other than the desktop's brings in the scale pass, so the measured composition
    // includes it.
    ASSERT_TRUE(capture->set_stream_size(320, 180).ok());
    test::EncoderLog log;
    test::FakeEncoder encoder(Codec::H264, log);
    std::vector<std::string> lines;
    BenchEnvironment environment;
    // The lines are collected instead of printed, so that their wording can be checked below.
    environment.print = [&](std::string_view line) { lines.emplace_back(line); };
    const Status bench = run_bench(*capture, encoder, 30, 60, std::nullopt, environment);
    ASSERT_TRUE(bench.ok()) << bench.error().message;
    bool gpu_line = false;
    for (const std::string& line : lines) {
        std::cout << line << "\n";
        gpu_line = gpu_line || line.rfind("compose gpu: p50 ", 0) == 0;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("30 frames in ", 0), 0u) << lines.front();
    // Wine renders in software: its timestamps come after some 7 ms, beyond the timer's polls.
    if (!test::running_under_wine()) {
        EXPECT_TRUE(gpu_line) << "the timestamp queries answer on the capture's device";
    }

    // The same timer, read once the GPU is done: the composition's GPU time.
    auto timer = create_gpu_timer(capture->d3d11_device());
    ASSERT_TRUE(timer.ok()) << timer.error().message;
    ComPtr<ID3D11DeviceContext> context;
    device_->GetImmediateContext(&context);
    D3D11_QUERY_DESC done_desc{D3D11_QUERY_EVENT, 0};
    ComPtr<ID3D11Query> done;
    ASSERT_TRUE(SUCCEEDED(device_->CreateQuery(&done_desc, &done)));
    std::vector<double> gpu_ms;
    for (int i = 0; i < 10; ++i) {
        (*timer)->begin();
        ASSERT_TRUE(capture->compose_frame().ok());
        (*timer)->end();
        // The GPU runs the context's commands in order. Once this later event has completed, the
        // timer's timestamps are ready as well, so read_ms is not called too early.
        context->End(done.Get());
        BOOL finished = FALSE;
        while (context->GetData(done.Get(), &finished, sizeof finished, 0) == S_FALSE) Sleep(0);
        const double ms = (*timer)->read_ms();
        // NaN stands for a reading without a result. Such rounds are left out, and the assertion
        // below requires that at least one remains.
        if (!std::isnan(ms)) gpu_ms.push_back(ms);
    }
    ASSERT_FALSE(gpu_ms.empty());
    std::sort(gpu_ms.begin(), gpu_ms.end());
    std::cout << "compose 640x360 -> 320x180 on the GPU: median " << gpu_ms[gpu_ms.size() / 2] << " ms\n";
    // The values are sorted, so this checks the largest: a coarse clock may report 0 for single
    // rounds, but not for all.
    EXPECT_GT(gpu_ms.back(), 0.0);

    test::TempDir dir;
    const std::string path = dir.path() + "\\snapshot.bmp";
    SnapshotBackends backends;
    // Ignores the monitor index and builds a new desktop with a pointer already on it. The capture
    // opened earlier in this test goes on using its own desktop.
    backends.open_capture = [this](std::size_t) -> Result<std::unique_ptr<DesktopCapture>> {
        desktop_ = std::make_shared<TestDesktop>();
        auto opened = open(640, 360, DXGI_MODE_ROTATION_IDENTITY, 0x405060);
        if (!opened) return make_error("no capture");
        desktop_->move_pointer(600, 300, true);
        // Eight rows of 32 bytes are 256 bytes, all 0xFF: an opaque white square covering 600 to
        // 607 by 300 to 307.
        desktop_->set_shape(DXGI_OUTDUPL_POINTER_SHAPE_INFO{2, 8, 8, 32, POINT{}}, Bytes(256, 0xFF));
        return std::unique_ptr<DesktopCapture>(std::move(opened));
    };
    // Reports no pointer position, and the move below does nothing, so the test leaves the
    // machine's real pointer alone.
    backends.read_pointer = [] { return std::optional<ScreenPoint>{}; };
    backends.move_pointer = [](ScreenPoint) {};
    std::vector<std::string> printed;
    backends.print = [&](std::string_view line) { printed.emplace_back(line); };
    ServiceConfig config;
    const Status written = write_snapshot(config, path, backends);
    ASSERT_TRUE(written.ok()) << written.error().message;
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(), "pointer visible=true at (600, 300) shape 8x8 type 2");
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes.ok());
    // A BMP begins with a 14-byte file header and a 40-byte info header, 54 in all. Rows of 4-byte
    // pixels need no padding: 640 × 360 × 4 + 54 = 921654.
    ASSERT_EQ(bytes->size(), 640u * 360u * 4u + 54u);
    const auto bgra_at = [&](std::size_t x, std::size_t y) {
        // Rows are read from the top down: pixel (603, 303) is at 54 + (303 × 640 + 603) × 4 =
        // 778146.
        const std::uint8_t* p = bytes->data() + 54 + (y * 640 + x) * 4;
        return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    };
    EXPECT_EQ(bgra_at(10, 10), 0xFF405060u);
    EXPECT_EQ(bgra_at(603, 303), 0xFFFFFFFFu) << "the pointer is in the snapshot";
}

// The contract every capture backend passes, over the test duplication.
class DxgiRig final : public test::CaptureRig {
public:
    // The suite's capture goes before its rig.
    ~DxgiRig() override {
        if (device_) wait_for_gpu(device_.Get());
    }
    std::unique_ptr<DesktopCapture> open() override {
        // Kept in the rig so that the destructor can wait for the work queued by the capture,
        // which by then is gone.
        device_ = first_adapter_device();
        if (!device_) return nullptr;
        desktop_->reset(320, 240, DXGI_MODE_ROTATION_IDENTITY, 0x000000);
        MonitorInfo monitor;
        monitor.name = "\\\\.\\TEST1";
        monitor.rect = DesktopRect{0, 0, 320, 240};
        // The capture's source shares desktop_ with the rig, so draw and change_mode reach a
        // capture that is already open.
        auto capture = DxgiCapture::create(monitor, device_, std::make_unique<TestDuplicationSource>(desktop_));
        if (!capture) return nullptr;
        return std::unique_ptr<DesktopCapture>(std::move(*capture));
    }
    void draw(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) override {
        // The desktop takes unsigned values, so the suite's coordinates must not be negative.
        desktop_->paint(static_cast<UINT>(x), static_cast<UINT>(y), static_cast<UINT>(w), static_cast<UINT>(h), rgb);
    }
    // Differs from the 320 × 240 of open(), which makes the capture ask for a restart.
    void change_mode() override { desktop_->change_mode(640, 480, DXGI_MODE_ROTATION_IDENTITY); }
    FrameFormat composed_format() const override { return kDxgiFrameFormat; }
    FrameFormat foreign_format() const override {
        return FrameFormat{FrameLocation::SystemMemory, PixelFormat::Yuv420p};
    }

private:
    ComPtr<ID3D11Device> device_;
    std::shared_ptr<TestDesktop> desktop_ = std::make_shared<TestDesktop>();
};

using test::CaptureContract;
// The factory gives each test of the suite its own rig, and the last argument names the tests
// after the backend; GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Dxgi, CaptureContract,
                         ::testing::Values(test::CaptureContractParam{"Dxgi",
                                                                      [] { return std::make_unique<DxgiRig>(); }}),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace veilcast
