// The wlroots screencopy capture on a private headless sway (tests/support/wayland_session),
// with the painter client drawing known content over the whole output: the output list, the
// backend choice in a Wayland session, a turned output captured upright, and the capture
// contract every backend owes the session.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/capture_backends.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_painter_control.hpp"
#include "support/wayland_session.hpp"
#include "video/capture.hpp"
#include "video/capture_contract.hpp"
#include "video/snapshot.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

// This has to be a macro: GTEST_SKIP and ASSERT_TRUE work by returning from the function they
// stand in, so inside a helper function they would leave only the helper and the test would run
// on. The skip reason is looked at first, so a machine that cannot run the session skips the test,
// while a session that should have started and did not fails it.
#define SKIP_WITHOUT_SESSION(session)                                                  \
    do {                                                                               \
        if (!(session).skip_reason().empty()) GTEST_SKIP() << (session).skip_reason(); \
        ASSERT_TRUE((session).ok()) << (session).error();                              \
    } while (false)

// Packs the pixel as 0xRRGGBB, the form the painter takes its colours in, and drops the alpha
// byte. The image holds B, G, R, A in memory, so the bytes 60 40 20 FF (hex) give 0x204060. The
// stride counts bytes, not pixels. The caller keeps x and y inside the image.
std::uint32_t colour_at(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + image.stride * y + std::size_t{x} * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Colours pass through the composed YUV picture and back, which shifts them by a few levels, so an
// exact comparison would fail. The tolerance is 6 for each channel on its own: 0xFA0306 is near
// 0xFF0000 (off by 5, 3 and 6), 0xF80000 is not (red off by 7).
bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        // The subtraction is done in int, since an unsigned one would wrap for a channel that is
        // darker in a than in b.
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 6 || d < -6) return false;
    }
    return true;
}

TEST(WlrCaptureTest, ListsTheOutputsByNameGeometryAndRefreshAndRefusesAnIndexPastTheEnd) {
    test::WaylandSession session({.mode = "1280x720@75Hz"});
    SKIP_WITHOUT_SESSION(session);
    ASSERT_EQ(session.swaymsg({"create_output"}).exit_code, 0);
    // The second output stands directly right of the first, which is 1280 wide. Its quarter turn
    // makes the 800x600 mode a 600x800 area of the desktop.
    ASSERT_EQ(session.swaymsg({"output", "HEADLESS-2", "mode", "800x600", "position", "1280", "0", "transform", "90"})
                  .exit_code,
              0);

    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error().message;
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].name, "HEADLESS-1");
    EXPECT_EQ((*monitors)[0].rect, (DesktopRect{0, 0, 1280, 720}));
    EXPECT_EQ((*monitors)[0].adapter,
              "wlroots screencopy (Wayland display " + session.wayland_socket() + ", 75.000 Hz)");
    EXPECT_EQ((*monitors)[1].name, "HEADLESS-2");
    // The rectangle holds edges, not sizes: the turned output is 600 wide, so its right edge is
    // 1280 + 600 = 1880 and its bottom edge 800.
    EXPECT_EQ((*monitors)[1].rect, (DesktopRect{1280, 0, 1280 + 600, 800}));
    // sway turns clockwise; wl_output counts counter-clockwise turns.
    EXPECT_NE((*monitors)[1].adapter.find(", turned 90 degrees clockwise)"), std::string::npos)
        << (*monitors)[1].adapter;

    // The program's own listing, as a user runs it in that session.
    const test::ProcessResult listed = test::run_process(VEILCAST_EXE, {"--list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("[0] HEADLESS-1 1280x720 @(0,0) on wlroots screencopy (Wayland display "),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("[1] HEADLESS-2 600x800 @(1280,0)"), std::string::npos) << listed.out;

    // Two outputs have the indexes 0 and 1, so 2 is the first one past the end.
    auto past = open_capture(2);
    ASSERT_FALSE(past.ok());
    // Every Wayland backend's reason, the portal's first (it offers one screen).
    EXPECT_TRUE(past.error().message.ends_with("wlroots screencopy: monitor index not found")) << past.error().message;
}

TEST(WlrCaptureTest, ASessionWithoutScreencopyExplainsWhy) {
    // A Wayland display that is not there: the error names the backend and the display.
    test::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
    // Without DISPLAY, an X server on the machine that runs the test cannot serve the capture in
    // place of the missing Wayland display.
    test::ScopedEnv x_display("DISPLAY", std::nullopt);
    auto capture = open_capture(0);
    ASSERT_FALSE(capture.ok());
    EXPECT_NE(capture.error().message.find(
                  "wlroots screencopy: cannot connect to the Wayland display /nonexistent/wayland-9"),
              std::string::npos)
        << capture.error().message;
}

// sway going away mid-capture is an error of the platform (the session ends and is started
// again later), not a mode change.
TEST(WlrCaptureTest, ACompositorThatGoesAwayIsAnErrorThatNamesTheDisplay) {
    test::WaylandSession session({.mode = "640x480"});
    SKIP_WITHOUT_SESSION(session);
    auto capture = open_capture(0);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    ASSERT_EQ((*capture)->acquire_frame(0).value(), CaptureOutcome::Changed);
    // Relies on sway being the first process the session lists.
    const pid_t sway = session.process_ids().front();
    ASSERT_EQ(::kill(sway, SIGKILL), 0);
    // Starts as an ok value so that the loop below makes its first acquire.
    Result<CaptureOutcome> outcome = CaptureOutcome::Unchanged;
    // The loss need not show in the first acquire after the kill, so up to 50 are made.
    // RestartRequired is an ok result too: it does not end the loop, and a capture that kept
    // answering with it would fail the test.
    for (int i = 0; i < 50 && outcome.ok(); ++i) outcome = (*capture)->acquire_frame(kIdleAcquireTimeoutMs);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "the Wayland connection to " + session.wayland_socket() + " was lost");
}

// Each of the output's turns streams upright: what the painter draws at its top-left corner is
// at the picture's top-left corner, and the picture has the output's upright size.
struct TurnCase {
    const char* transform;  // as sway takes it
    // The size after the turn: a 640x360 mode gives 360x640 for a quarter turn.
    std::uint32_t width;
    std::uint32_t height;
    // GoogleTest finds this when it prints the parameter, and shows the transform's name instead
    // of the raw bytes of the struct.
    friend void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.transform; }
};

class WlrCaptureTurnTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(WlrCaptureTurnTest, ATurnedOutputStreamsUpright) {
    test::WaylandSession session({.mode = "640x360", .transform = GetParam().transform});
    SKIP_WITHOUT_SESSION(session);
    test::WaylandPainter painter(session);
    ASSERT_TRUE(painter.ok()) << painter.error();
    // Makes sure the turn is in force for the clients of the session before the capture is judged
    // by it.
    ASSERT_EQ(static_cast<std::uint32_t>(painter.width()), GetParam().width);
    ASSERT_TRUE(painter.fill(0x000000));
    // The unequal sides tell a transposed picture from an upright one, which a square in the same
    // corner could not.
    ASSERT_TRUE(painter.rect(0, 0, 64, 32, 0xFF0000));  // top-left, wider than high
    ASSERT_TRUE(painter.rect(painter.width() - 16, painter.height() - 16, 16, 16, 0x0000FF));  // bottom-right

    auto capture = open_capture(0);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    EXPECT_EQ((*capture)->desktop_width(), GetParam().width);
    EXPECT_EQ((*capture)->desktop_height(), GetParam().height);
    ASSERT_TRUE((*capture)->acquire_frame(0).ok());
    ASSERT_TRUE((*capture)->compose_frame().ok());
    auto image = read_composed_picture(**capture);
    ASSERT_TRUE(image.ok()) << image.error().message;
    const std::uint32_t w = image->width;
    const std::uint32_t h = image->height;
    EXPECT_TRUE(near(colour_at(*image, 4, 4), 0xFF0000)) << std::hex << colour_at(*image, 4, 4);
    // Inside the red rectangle only while it lies 64 wide and 32 high. The next point, (24, 56),
    // would be red if the sides were swapped, so it has to be black.
    EXPECT_TRUE(near(colour_at(*image, 56, 24), 0xFF0000)) << std::hex << colour_at(*image, 56, 24);
    EXPECT_TRUE(near(colour_at(*image, 24, 56), 0x000000)) << std::hex << colour_at(*image, 24, 56);
    EXPECT_TRUE(near(colour_at(*image, w - 6, h - 6), 0x0000FF)) << std::hex << colour_at(*image, w - 6, h - 6);
    // A picture mirrored left to right would have the red rectangle in this corner.
    EXPECT_TRUE(near(colour_at(*image, w - 6, 6), 0x000000)) << std::hex << colour_at(*image, w - 6, 6);
}

INSTANTIATE_TEST_SUITE_P(Transforms, WlrCaptureTurnTest,
                         ::testing::Values(TurnCase{"normal", 640, 360}, TurnCase{"90", 360, 640},
                                           TurnCase{"180", 640, 360}, TurnCase{"270", 360, 640},
                                           TurnCase{"flipped", 640, 360}, TurnCase{"flipped-90", 360, 640}),
                         [](const auto& param) {
                             std::string name = std::string("transform_") + param.param.transform;
                             // GoogleTest takes only letters, digits and underscores in a test's
                             // name, so "flipped-90" becomes transform_flipped_90.
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Drawing after drawing, each copy holds what was drawn last, also where only a small part
// changed (the copies carry only the damaged rectangles into the picture).
TEST(WlrCaptureTest, SmallChangesShowInTheirPlaceAndLeaveTheRestAsItWas) {
    test::WaylandSession session({.mode = "800x600"});
    SKIP_WITHOUT_SESSION(session);
    test::WaylandPainter painter(session);
    ASSERT_TRUE(painter.ok()) << painter.error();
    ASSERT_TRUE(painter.fill(0x204060));
    auto capture = open_capture(0);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    ASSERT_EQ((*capture)->acquire_frame(0).value(), CaptureOutcome::Changed);
    ASSERT_TRUE((*capture)->compose_frame().ok());

    // The last square covers the first one, so the final picture must show blue there and no red
    // left from the earlier copy.
    const struct {
        std::int32_t x, y;
        std::uint32_t rgb;
    } squares[] = {{10, 10, 0xFF0000}, {700, 500, 0x00FF00}, {400, 300, 0xFFFFFF}, {10, 10, 0x0000FF}};
    for (const auto& square : squares) {
        ASSERT_TRUE(painter.rect(square.x, square.y, 32, 32, square.rgb));
        CaptureOutcome outcome = CaptureOutcome::Unchanged;
        // The drawing may take several acquires to arrive. Any outcome but Unchanged ends the
        // wait, so a RestartRequired fails at the assertion below instead of being waited out.
        for (int i = 0; i < 60 && outcome == CaptureOutcome::Unchanged; ++i) {
            auto acquired = (*capture)->acquire_frame(kMaxAcquireTimeoutMs);
            ASSERT_TRUE(acquired.ok()) << acquired.error().message;
            outcome = *acquired;
        }
        ASSERT_EQ(outcome, CaptureOutcome::Changed);
        // Composing in every round makes each picture build on the one before. Only the last is
        // read, so a square lost on the way shows there.
        ASSERT_TRUE((*capture)->compose_frame().ok());
    }
    auto image = read_composed_picture(**capture);
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_TRUE(near(colour_at(*image, 20, 20), 0x0000FF)) << std::hex << colour_at(*image, 20, 20);
    EXPECT_TRUE(near(colour_at(*image, 710, 510), 0x00FF00)) << std::hex << colour_at(*image, 710, 510);
    EXPECT_TRUE(near(colour_at(*image, 410, 310), 0xFFFFFF)) << std::hex << colour_at(*image, 410, 310);
    // No square touches this point, so it must still have the colour of the first fill.
    EXPECT_TRUE(near(colour_at(*image, 200, 200), 0x204060)) << std::hex << colour_at(*image, 200, 200);
}

// ---- The capture contract on wlroots screencopy -------------------------------------------

class WlrRig final : public test::CaptureRig {
public:
    WlrRig() : session_({.mode = "640x480"}) {
        if (!session_.skip_reason().empty()) {
            skip(session_.skip_reason());
            return;
        }
        // Nothing is reported here: painter_ stays null, and open() turns that into a failure with
        // the session's error.
        if (!session_.ok()) return;
        painter_ = std::make_unique<test::WaylandPainter>(session_);
    }
    std::unique_ptr<DesktopCapture> open() override {
        if (!painter_ || !painter_->ok()) {
            ADD_FAILURE() << "no Wayland session: " << session_.error() << (painter_ ? painter_->error() : "");
            return nullptr;
        }
        // Gives each capture the same known ground, whatever was drawn before it was opened.
        EXPECT_TRUE(painter_->fill(0x101010));
        auto capture = open_capture(0);
        EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message);
        return capture.ok() ? std::move(*capture) : nullptr;
    }
    void draw(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) override {
        EXPECT_TRUE(painter_->rect(x, y, w, h, rgb));
    }
    void change_mode() override {
        EXPECT_EQ(session_.swaymsg({"output", test::WaylandSession::kOutputName, "mode", "320x240"}).exit_code, 0);
    }
    FrameFormat composed_format() const override { return kCpuFrameFormat; }
    FrameFormat foreign_format() const override { return FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra}; }

private:
    // GTEST_SKIP returns a void expression, which a constructor may not do, so it stands in a
    // function of its own. It leaves only this function, hence the constructor's own return after
    // the call.
    static void skip(const std::string& why) { GTEST_SKIP() << why; }

    test::WaylandSession session_;
    // Declared after session_, so it is destroyed first, while the compositor it is connected to
    // still runs.
    std::unique_ptr<test::WaylandPainter> painter_;
};

using test::CaptureContract;
// The parameter carries a factory, not a finished rig: parameters are made when the tests are
// registered, and a rig starts a whole sway session.
INSTANTIATE_TEST_SUITE_P(WlrScreencopy, CaptureContract,
                         ::testing::Values(test::CaptureContractParam{"WlrScreencopy",
                                                                      [] { return std::make_unique<WlrRig>(); }}),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace veilcast
