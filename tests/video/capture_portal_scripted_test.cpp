// The portal capture whole, through a scripted portal on a private bus whose PipeWire remote is
// the Wayland test session's daemon and whose stream is a producer of the test's own: the
// cursor metadata drives the pointer as XFIXES does on X11, and a portal that closes the
// session ends the capture with its text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_screencast_portal.hpp"
#include "platform/linux/capture_portal.hpp"
#include "platform/linux/portal_screencast.hpp"
#include "support/child_process.hpp"
#include "support/pipewire_producer.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_session.hpp"
#include "video/snapshot.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

// Each test gets its own bus, producer and scripted portal on top of a Wayland session. They are
// built in order of need: the portal's script takes the bus address and the producer's node id.
class ScriptedPortalCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session is a member and already up or refused by now; a skip here keeps the test
        // body from running.
        if (!session_.skip_reason().empty()) GTEST_SKIP() << session_.skip_reason();
        ASSERT_TRUE(session_.ok()) << session_.error();
        const std::string socket = bus_dir_.file("bus");
        bus_address_ = "unix:path=" + socket;
        bus_ = std::make_unique<test::ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + bus_address_});
        // The daemon's socket file shows that it can be reached; the wait is at most 200 × 10 ms,
        // about 2 seconds.
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(socket)) << "dbus-daemon did not start";
        // The stride is 320 pixels of 4 bytes, 1280.
        producer_ =
            std::make_unique<test::Producer>(test::ProducerOptions{.width = 320, .height = 240, .stride = 1280});
        const std::uint32_t node = producer_->node_id();
        ASSERT_NE(node, SPA_ID_INVALID);
        portal_ = std::make_unique<test::FakeScreenCastPortal>(
            bus_address_,
            test::FakePortalScript{
                .cursor_modes = 7, .node_id = node, .pipewire_socket = session_.runtime_dir() + "/pipewire-0"});
        ASSERT_TRUE(portal_->ok()) << portal_->error();
    }

    // The capture, opened while the producer sends `frame`.
    std::unique_ptr<DesktopCapture> open(const test::ProducedFrame& frame) {
        // The opening blocks this thread, so a second one keeps frames coming every 20 ms. It uses
        // the frame and the flag by reference and must be joined before this returns. The flag is
        // set whether or not the opening worked, so the join ends in both cases.
        std::atomic<bool> opened{false};
        std::thread sender([&] {
            while (!opened) {
                producer_->push(frame);
                std::this_thread::sleep_for(20ms);
            }
        });
        PortalCaptureOptions options;
        options.bus_address = bus_address_;
        options.data_dir = data_.path();
        auto capture = open_portal_capture(options);
        opened = true;
        sender.join();
        EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message);
        // Null after a failed opening, which the tests check before they go on.
        return capture.ok() ? std::move(*capture) : nullptr;
    }

    // The composed picture's pixel, B G R.
    std::array<std::uint8_t, 3> composed_at(DesktopCapture& capture, std::uint32_t x, std::uint32_t y) {
        EXPECT_TRUE(capture.compose_frame().ok());
        auto picture = read_composed_picture(capture);
        EXPECT_TRUE(picture.ok());
        if (!picture.ok()) return {};
        // Four bytes a pixel, rows by the picture's own stride: with a stride of 1280, the point
        // (100, 80) starts at byte 102800.
        const std::uint8_t* p = picture->pixels.data() + picture->stride * y + std::size_t{x} * 4;
        return {p[0], p[1], p[2]};
    }

    // The order of the members matters: runtime_ reads the session's directory, so the session
    // must be built first, and the variable is set before SetUp creates the producer. Destruction
    // runs backwards, so portal, producer and bus are gone before the session ends.
    test::WaylandSession session_{{.mode = "640x360", .portal = true}};
    test::ScopedEnv runtime_{"PIPEWIRE_RUNTIME_DIR", session_.runtime_dir()};
    test::TempDir bus_dir_;
    test::TempDir data_;
    std::string bus_address_;
    std::unique_ptr<test::ChildProcess> bus_;
    std::unique_ptr<test::Producer> producer_;
    std::unique_ptr<test::FakeScreenCastPortal> portal_;
};

TEST_F(ScriptedPortalCaptureTest, TheCursorMetadataIsThePointerDrawnOrLeftToTheHeadset) {
    // A dark grey desktop with a white 2 × 2 cursor whose hot spot (1, 1) is at (100, 80).
    const test::ProducedFrame frame{{40, 40, 40, 0}, std::nullopt, spa_point{100, 80}};
    auto capture = open(frame);
    ASSERT_TRUE(capture);
    EXPECT_EQ(portal_->seen().cursor_mode, kCursorMetadata);
    EXPECT_EQ(capture->desktop_width(), 320u);
    bool shaped = false;
    // The shape need not come with the first acquire, so the same frame is sent again until the
    // serial leaves zero, for at most 100 rounds.
    for (int i = 0; i < 100 && !shaped; ++i) {
        producer_->push(frame);
        ASSERT_TRUE(capture->acquire_frame(kMaxAcquireTimeoutMs).ok());
        shaped = capture->pointer().shape_serial != 0;
    }
    ASSERT_TRUE(shaped) << "no pointer shape from the metadata";
    const PointerState& pointer = capture->pointer();
    EXPECT_TRUE(pointer.visible);
    // 100 less the hot spot's 1 gives 99, and 80 less 1 gives 79.
    EXPECT_EQ(pointer.x, 99) << "the shape's corner: the position less the hot spot";
    EXPECT_EQ(pointer.y, 79);
    EXPECT_EQ(pointer.shape_info.width, 2u);
    EXPECT_EQ(pointer.shape_info.hot_x, 1);
    // 2 × 2 pixels of 4 bytes.
    EXPECT_EQ(pointer.shape.size(), 16u);

    // The cursor covers x 99 to 100 and y 79 to 80, so this point is its lower right pixel, while
    // x 110 is well outside it.
    const auto drawn = composed_at(*capture, 100, 80);
    EXPECT_GT(drawn[0], 200) << "the pointer is drawn into the picture";
    const auto beside = composed_at(*capture, 110, 80);
    EXPECT_LT(beside[0], 60) << "and nowhere else";
    // No frame is acquired in between: composing the same picture again must leave the pointer
    // out, and the grey of 40 shows.
    capture->set_draw_pointer(false);
    const auto left = composed_at(*capture, 100, 80);
    EXPECT_LT(left[0], 60) << "a headset that draws the pointer gets a picture without it";
}

TEST_F(ScriptedPortalCaptureTest, APortalThatClosesTheSessionEndsTheCaptureWithItsText) {
    auto capture = open(test::ProducedFrame{{40, 40, 40, 0}, std::nullopt, std::nullopt});
    ASSERT_TRUE(capture);
    // One good acquire first, so that the error below can only come from the closing.
    ASSERT_TRUE(capture->acquire_frame(0).ok());
    portal_->close_session();
    std::optional<std::string> error;
    // The closing reaches the capture over the bus and may take a while, so acquires that still
    // succeed are passed over, up to 50 of them.
    for (int i = 0; i < 50 && !error; ++i) {
        auto outcome = capture->acquire_frame(kIdleAcquireTimeoutMs);
        if (!outcome) error = outcome.error().message;
    }
    ASSERT_TRUE(error) << "the capture goes on after the portal closed its session";
    EXPECT_EQ(*error, "the desktop portal ended the screen sharing");
}

}  // namespace
}  // namespace veilcast
