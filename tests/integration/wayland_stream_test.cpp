// The console service end to end on a headless sway with DISPLAY unset: the program (run as a
// user starts it, in that session) captures the output through wlroots screencopy, encodes with
// the software encoder and streams to the test client, which plays a paired headset; the
// decoded pictures show what the Wayland painter drew.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "net/devices.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_painter_control.hpp"
#include "support/wayland_session.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_udp_port() {
    auto socket = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    return socket ? socket->local_address()->port : 0;
}

// The colours the painter cycles through, and the one a decoded pixel is nearest to.
constexpr std::uint32_t kColours[] = {0xC04020, 0x20C040, 0x4020C0};

int nearest_colour(const std::uint8_t* rgb) {
    int best = -1;
    int best_distance = 3 * 40;  // farther than this from all of them: none
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t c = kColours[i];
        const int d = std::abs(rgb[0] - static_cast<int>(c >> 16)) +
                      std::abs(rgb[1] - static_cast<int>((c >> 8) & 0xFF)) +
                      std::abs(rgb[2] - static_cast<int>(c & 0xFF));
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// The stream through one backend: with the desktop's services the portal's screen cast, without
// them wlroots screencopy. `capture_line` gives the "capture ..." line's start for the session.
void stream_the_sway_desktop(bool portal, const std::function<std::string(const test::WaylandSession&)>& capture_line) {
    test::WaylandSession session({.mode = "1280x720", .portal = portal});
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    ASSERT_TRUE(session.ok()) << session.error();
    test::WaylandPainter painter(session);
    ASSERT_TRUE(painter.ok()) << painter.error();
    ASSERT_TRUE(painter.fill(kColours[0]));

    test::TempDir dir;
    test::ScopedEnv data_dir("VEILCAST_DATA_DIR", dir.path());
    auto store = load();
    ASSERT_TRUE(store.ok()) << store.error().message;
    PairingKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(5 * i + 1);
    auto id = add(*store, "wayland headset", key);
    ASSERT_TRUE(id.ok());
    ClientPairing pairing;
    pairing.host_id = store->host_id;
    pairing.headset_id = *id;
    pairing.key = key;

    const std::uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    test::ChildProcess host(VEILCAST_EXE, {"--console", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                           "--no-priority", "--encoder", "software", "--codec", "h264"});
    // Its output file appears once the child runs.
    const auto console_text = [&] {
        try {
            return host.out();
        } catch (const std::exception&) {
            return std::string();
        }
    };

    // The desktop keeps changing colour, so that frames keep coming and their content tells.
    std::atomic<bool> painting{true};
    std::thread changes([&] {
        for (unsigned i = 1; painting.load(); ++i) {
            if (!painter.fill(kColours[i % 3])) break;
            // Slow enough that the encoder keeps up with each colour, also under ThreadSanitizer.
            std::this_thread::sleep_for(100ms);
        }
    });

    const SocketAddress address{IpAddress::v4(127, 0, 0, 1), port};
    std::string client;
    Result<StreamCounters> counters = make_error("the host never came up");
    const Instant until = now() + 20s;
    while (now() < until && console_text().find("capture ") == std::string::npos) std::this_thread::sleep_for(20ms);
    if (console_text().find("capture ") != std::string::npos) {
        auto socket = open_client_socket(address);
        if (socket) {
            const auto lines = [&](std::string_view line) { client += line; };
            auto connection = connect_to_host(*socket, address, pairing, lines);
            counters = connection ? receive_stream(*socket, address, std::move(*connection), 40,
                                                   dir.file("frames.h264"), lines)
                                  : Result<StreamCounters>(std::move(connection).take_error());
        }
    }
    painting = false;
    changes.join();
    ::kill(static_cast<pid_t>(host.id()), SIGINT);
    const std::optional<int> exit_code = host.wait(10s);
    const std::string console = console_text();

    ASSERT_TRUE(counters.ok()) << counters.error().message << "\n" << console;
    EXPECT_GE(counters->frames, 40u);
    EXPECT_EQ(counters->rejected, 0u);
    EXPECT_NE(client.find("stream 1280x720 @60 codec 1"), std::string::npos) << client;
    // The log names the backend and the source.
    EXPECT_NE(console.find(capture_line(session)), std::string::npos) << console;
    EXPECT_EQ(exit_code, std::optional<int>(0)) << console;

    // Decoded, the middle of the picture shows the painter's colours, more than one of them, in
    // the order it drew them.
    const std::string rgb_path = dir.file("middle.rgb");
    const test::ProcessResult decoded = test::run_process(
        "/usr/bin/ffmpeg", {"-v", "error", "-y", "-i", dir.file("frames.h264"), "-vf", "crop=2:2:640:360", "-fps_mode",
                            "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", rgb_path});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const auto bytes = read_file(rgb_path);
    ASSERT_TRUE(bytes.ok());
    const std::size_t frame_bytes = 2 * 2 * 3;
    ASSERT_GE(bytes->size() / frame_bytes, 40u) << "every received frame decodes";
    std::vector<int> seen;
    for (std::size_t at = 0; at + frame_bytes <= bytes->size(); at += frame_bytes) {
        const int colour = nearest_colour(bytes->data() + at);
        EXPECT_GE(colour, 0) << "frame " << at / frame_bytes << " shows none of the painter's colours";
        if (colour >= 0 && (seen.empty() || seen.back() != colour)) seen.push_back(colour);
    }
    EXPECT_GE(seen.size(), 3u) << "the pictures follow the painter's changes";
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 3) << "in its order: " << ::testing::PrintToString(seen);
}

TEST(WaylandStream, TheTestClientReceivesTheSwayDesktopAsThePainterDrawsIt) {
    stream_the_sway_desktop(false, [](const test::WaylandSession& session) {
        return "capture HEADLESS-1 1280x720 (scale 100 %) on wlroots screencopy (Wayland display " +
               session.wayland_socket() + ", 60.000 Hz), encoder ";
    });
}

TEST(WaylandStream, ThroughThePortalTheTestClientReceivesTheSwayDesktopAsThePainterDrawsIt) {
    stream_the_sway_desktop(true, [](const test::WaylandSession&) {
        return std::string("capture portal 1280x720 (scale 100 %) on the desktop portal's screen cast (PipeWire node ");
    });
}

}  // namespace
}  // namespace veilcast
