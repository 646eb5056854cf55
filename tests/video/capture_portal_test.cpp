// The portal capture on a private headless sway with the desktop's services (PipeWire, the
// portal and xdg-desktop-portal-wlr, which picks the output without asking): the shared
// contract, the kept screen choice, and the ends a capture meets (the PipeWire daemon going
// away). Each test has its own session.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/linux/capture_portal.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "platform/linux/portal_token.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_painter_control.hpp"
#include "support/wayland_session.hpp"
#include "video/capture_contract.hpp"
#include "video/snapshot.hpp"

namespace veilcast {
namespace {

using test::WaylandPainter;
using test::WaylandSession;

PortalCaptureOptions options_for(const test::TempDir& data) {
    PortalCaptureOptions options;
    options.data_dir = data.path();
    return options;
}

class PortalRig final : public test::CaptureRig {
public:
    PortalRig() : session_({.mode = "1280x720", .portal = true}) {
        if (!session_.ok()) return;
        painter_ = std::make_unique<WaylandPainter>(session_);
        if (painter_->ok()) painter_->fill(0x204060);
    }
    std::unique_ptr<DesktopCapture> open() override {
        if (!session_.ok() || !painter_ || !painter_->ok()) {
            ADD_FAILURE() << "no Wayland session: " << session_.skip_reason() << session_.error()
                          << (painter_ ? painter_->error() : "");
            return nullptr;
        }
        auto capture = open_portal_capture(options_for(data_));
        EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message) << "\n"
                                  << session_.log("xdg-desktop-portal-wlr");
        return capture.ok() ? std::move(*capture) : nullptr;
    }
    void draw(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) override {
        EXPECT_TRUE(painter_->rect(x, y, w, h, rgb));
    }
    void change_mode() override {
        EXPECT_EQ(session_.swaymsg({"output", WaylandSession::kOutputName, "mode", "1024x768"}).exit_code, 0);
    }
    FrameFormat composed_format() const override { return kCpuFrameFormat; }
    FrameFormat foreign_format() const override { return FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra}; }

private:
    WaylandSession session_;
    std::unique_ptr<WaylandPainter> painter_;
    test::TempDir data_;
};

using test::CaptureContract;
INSTANTIATE_TEST_SUITE_P(Portal, CaptureContract,
                         ::testing::Values(test::CaptureContractParam{"Portal",
                                                                      [] { return std::make_unique<PortalRig>(); }}),
                         [](const auto& param) { return param.param.name; });

class PortalCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session_.skip_reason().empty()) GTEST_SKIP() << session_.skip_reason();
        ASSERT_TRUE(session_.ok()) << session_.error();
        painter_ = std::make_unique<WaylandPainter>(session_);
        ASSERT_TRUE(painter_->ok()) << painter_->error();
        ASSERT_TRUE(painter_->fill(0x102030));
    }

    std::unique_ptr<DesktopCapture> open() {
        auto capture = open_portal_capture(options_for(data_));
        EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message);
        return capture.ok() ? std::move(*capture) : nullptr;
    }

    WaylandSession session_{{.mode = "1280x720", .portal = true}};
    std::unique_ptr<WaylandPainter> painter_;
    test::TempDir data_;
};

// A program of the session by the name it was started with.
std::optional<pid_t> process_named(const WaylandSession& session, const std::string& name) {
    for (pid_t id : session.process_ids()) {
        std::ifstream cmdline("/proc/" + std::to_string(id) + "/cmdline");
        std::string program;
        std::getline(cmdline, program, '\0');
        if (program == name || program.ends_with("/" + name)) return id;
    }
    return std::nullopt;
}

// The program's listing in that session, with this test's data folder.
std::string program_list(const test::TempDir& data) {
    test::ScopedEnv dir("VEILCAST_DATA_DIR", data.path());
    const test::ProcessResult listed = test::run_process(VEILCAST_EXE, {"--list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    return listed.out;
}

TEST_F(PortalCaptureTest, TheScreenChoiceIsKeptOwnerOnlyAndTheNextCaptureOpensWithIt) {
    const std::string token_path = data_.file(kPortalTokenFileName);
    EXPECT_EQ(program_list(data_), "[0] portal: the screen is chosen in the desktop's own dialog\n");
    {
        auto capture = open();
        ASSERT_TRUE(capture);
        EXPECT_EQ(capture->desktop_width(), 1280u);
        EXPECT_EQ(capture->desktop_height(), 720u);
    }
    struct stat info {};
    ASSERT_EQ(::stat(token_path.c_str(), &info), 0) << "the portal's restore token is kept";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto first = PortalTokenFile(data_.path()).load();
    ASSERT_TRUE(first);
    PortalCaptureOptions listing;
    listing.data_dir = data_.path();
    auto listed = list_portal_screen(listing);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].adapter,
              "the screen is chosen in the desktop's own dialog; the choice made there is kept until revoked");
    EXPECT_EQ(program_list(data_),
              "[0] portal: the screen is chosen in the desktop's own dialog; the choice made there is kept until "
              "revoked\n");

    // sway tells a second screen cast of a still screen nothing until it changes: the capture
    // opens all the same and shows the first change.
    auto again = open();
    ASSERT_TRUE(again) << "the kept token opens the next capture";
    EXPECT_TRUE(PortalTokenFile(data_.path()).load());
    again->set_draw_pointer(false);
    ASSERT_TRUE(again->acquire_frame(0).ok());
    // The first change may go to the screen cast before (xdg-desktop-portal-wlr ends it at its
    // next frame): the square is drawn again until a frame comes.
    bool changed = false;
    for (int i = 0; i < 300 && !changed; ++i) {
        if (i % 15 == 0) {
            ASSERT_TRUE(painter_->rect(100, 100, 50, 50, 0xFFFF00));
        }
        auto outcome = again->acquire_frame(kMaxAcquireTimeoutMs);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        changed = *outcome == CaptureOutcome::Changed;
    }
    ASSERT_TRUE(changed);
    ASSERT_TRUE(again->compose_frame().ok());
    auto picture = read_composed_picture(*again);
    ASSERT_TRUE(picture.ok()) << picture.error().message;
    const std::uint8_t* p = picture->pixels.data() + picture->stride * 120 + 120 * 4;
    EXPECT_GT(p[1], 200) << "green of the yellow square";
    EXPECT_GT(p[2], 200) << "red of the yellow square";
    EXPECT_LT(p[0], 60) << "blue of the yellow square";
}

TEST_F(PortalCaptureTest, APipeWireDaemonThatGoesAwayEndsTheCaptureWithItsText) {
    auto capture = open();
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->acquire_frame(0).ok());
    const auto pipewire = process_named(session_, "pipewire");
    ASSERT_TRUE(pipewire);
    ASSERT_EQ(::kill(*pipewire, SIGKILL), 0);
    std::optional<std::string> error;
    for (int i = 0; i < 50 && !error; ++i) {
        auto outcome = capture->acquire_frame(kIdleAcquireTimeoutMs);
        if (!outcome) error = outcome.error().message;
    }
    ASSERT_TRUE(error) << "the capture goes on without PipeWire";
    EXPECT_EQ(*error, "the PipeWire daemon went away");
}

// The portal's backend quits: its stream goes, and the capture ends with that.
TEST_F(PortalCaptureTest, ADesktopStreamThatGoesAwayEndsTheCaptureWithItsText) {
    auto capture = open();
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->acquire_frame(0).ok());
    const auto xdpw = process_named(session_, "xdg-desktop-portal-wlr");
    ASSERT_TRUE(xdpw);
    ASSERT_EQ(::kill(*xdpw, SIGTERM), 0);
    std::optional<std::string> error;
    for (int i = 0; i < 50 && !error; ++i) {
        auto outcome = capture->acquire_frame(kIdleAcquireTimeoutMs);
        if (!outcome) error = outcome.error().message;
    }
    ASSERT_TRUE(error) << "the capture goes on without its stream";
    EXPECT_EQ(*error, "the desktop's screen-cast stream went away");
}

// The desktop changes colour every 100 ms while the capture waits idle: the first picture
// after each idle spell shows the colour last drawn (or the next one, drawn meanwhile), never
// an older one (a frame held back from the portal's two buffers made it drop the ones after).
// 100 ms leaves PipeWire time to deliver a presented frame on a loaded machine (at 40 ms a
// 2-core run under load once showed the colour before the last); the idle spell still spans
// several changes.
TEST_F(PortalCaptureTest, TheFirstPictureAfterAnIdleSpellIsTheDesktopsLatest) {
    auto capture = open();
    ASSERT_TRUE(capture);
    capture->set_draw_pointer(false);
    const std::uint32_t colours[] = {0xC04020, 0x20C040, 0x4020C0};
    std::atomic<bool> painting{true};
    std::atomic<int> latest{-1};
    std::thread changes([&] {
        for (unsigned i = 1; painting.load(); ++i) {
            if (!painter_->fill(colours[i % 3])) break;
            latest = static_cast<int>(i % 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The colour in the middle of the composed picture, from its chroma (cheap also under the
    // sanitizers): red has a high V, blue a high U, green both low.
    const auto composed_colour = [&]() {
        EXPECT_TRUE(capture->compose_frame().ok());
        auto target = capture->frame_target(kCpuFrameFormat);
        if (!target.ok() || !target->picture()) return -2;
        const Picture& picture = *target->picture();
        const std::uint8_t u = picture.planes[1][picture.strides[1] * 180 + 320];
        const std::uint8_t v = picture.planes[2][picture.strides[2] * 180 + 320];
        return v > 160 ? 0 : u > 160 ? 2 : (u < 110 && v < 110) ? 1 : -1;
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(capture->acquire_frame(kIdleAcquireTimeoutMs).ok());
        const int drawn = latest.load();
        CaptureOutcome outcome = CaptureOutcome::Unchanged;
        for (int i = 0; i < 60 && outcome != CaptureOutcome::Changed; ++i) {
            auto acquired = capture->acquire_frame(kMaxAcquireTimeoutMs);
            ASSERT_TRUE(acquired.ok()) << acquired.error().message;
            outcome = *acquired;
        }
        ASSERT_EQ(outcome, CaptureOutcome::Changed);
        const int shown = composed_colour();
        EXPECT_TRUE(shown == drawn || shown == (drawn + 1) % 3)
            << "round " << round << ": drawn last " << drawn << ", shown " << shown;
    }
    painting = false;
    changes.join();
}

}  // namespace
}  // namespace veilcast
