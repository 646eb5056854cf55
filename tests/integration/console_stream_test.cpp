// The console service end to end on Linux: the program captures a private Xvfb, encodes with
// the software encoder and streams to the test client, which plays a paired headset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "net/devices.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

// Runs the real program against a private X screen, plays a paired headset to it over loopback
// UDP, and judges the result by the stream counters and the child's console text. The pairing goes
// into the store before the fork, so that the child finds it at startup. The child writes to a
// file, which the parent polls to learn when capturing has begun. Checks on the outcome wait until
// the painter thread is joined and the child reaped, so that a failed one leaves neither running.
std::string file_text(const std::string& path) {
    const auto bytes = read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The condition is tested before the clock, so it runs at least once, and it is not called again
// once true. The waitpid condition below relies on that, as a child can be reaped only once.
bool eventually(const std::function<bool()>& condition, Duration limit) {
    const Instant until = now() + limit;
    while (!condition()) {
        if (now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::uint16_t free_udp_port() {
    // Port 0 makes the system pick an unused port. The socket is local to this function, which
    // leaves the number for the child to bind.
    auto socket = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    return socket ? socket->local_address()->port : 0;
}

// Streams 20 frames of an Xvfb screen of `screen` ("1280x720x24") to the test client, which
// must be told `stream` ("1280x720") while the host says it captures `desktop`.
void stream_the_captured_desktop(const std::string& screen, const std::string& desktop, const std::string& stream) {
    test::Xvfb xvfb(screen);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    test::TempDir dir;
    // Must come before load() and the fork: load() is given no path, and execl passes the
    // environment on, so this variable makes parent and child share one store.
    test::ScopedEnv data_dir("VEILCAST_DATA_DIR", dir.path());

    // A headset paired beforehand: its entry in the store, its side in a pairing file.
    auto store = load();
    ASSERT_TRUE(store.ok()) << store.error().message;
    PairingKey key{};
    // Gives 3, 10, 17 and so on, wrapping at 256: a repeatable key whose bytes differ from each
    // other.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 3);
    auto id = add(*store, "e2e headset", key);
    ASSERT_TRUE(id.ok());
    ClientPairing pairing;
    pairing.host_id = store->host_id;
    pairing.headset_id = *id;
    pairing.key = key;
    const std::string pairing_path = dir.file("client.pair");
    ASSERT_TRUE(write_pairing_file(pairing_path, pairing).ok());

    const std::uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    const std::string out_path = dir.file("console.txt");
    const std::string port_text = std::to_string(port);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit if execl fails, so it never runs the parent's destructors,
    // and status 127 then fails the last check.
    if (child == 0) {
        // Both output streams share this one open file and its offset, so neither overwrites the
        // other's text.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::dup2(in, 0);
        ::execl(VEILCAST_EXE, VEILCAST_EXE, "--console", "--port", port_text.c_str(), "--bind", "127.0.0.1",
                "--no-priority", "--encoder", "software", "--codec", "h264", static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // The desktop keeps changing, so that frames keep coming.
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        const char* colours[] = {"#203040", "#c04020", "#20c040", "#4020c0"};
        for (unsigned i = 0; painting.load(); ++i) {
            (void)xvfb.run("xsetroot", {"-solid", colours[i % 4]});
            std::this_thread::sleep_for(20ms);
        }
    });

    const bool ready = eventually([&] { return file_text(out_path).find("capture ") != std::string::npos; }, 20s);
    std::vector<std::string> client_lines;
    // Starts as an error, so a run that never reaches receive_stream fails the ok() check after
    // the cleanup.
    Result<StreamCounters> counters = make_error("the host never came up");
    // Failures in here are stored, not asserted: returning early would destroy a joinable thread,
    // which terminates the process, and leave the child running.
    if (ready) {
        auto socket = open_client_socket(SocketAddress{IpAddress::v4(127, 0, 0, 1), port});
        if (socket) {
            auto connection = connect_to_host(*socket, SocketAddress{IpAddress::v4(127, 0, 0, 1), port}, pairing,
                                              [&](std::string_view line) { client_lines.emplace_back(line); });
            if (connection) {
                counters = receive_stream(*socket, SocketAddress{IpAddress::v4(127, 0, 0, 1), port},
                                          std::move(*connection), 20, dir.file("frames.h264"),
                                          [&](std::string_view line) { client_lines.emplace_back(line); });
            } else {
                counters = std::move(connection).take_error();
            }
        }
    }
    painting = false;
    painter.join();

    ::kill(child, SIGINT);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has been reaped,
    // filling in status in the same call.
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 5s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    // Read only after the child has ended, so that its shutdown output is included.
    const std::string console = file_text(out_path);
    ASSERT_TRUE(ready) << console;
    ASSERT_TRUE(counters.ok()) << counters.error().message << "\n" << console;
    EXPECT_GE(counters->frames, 20u);
    EXPECT_EQ(counters->rejected, 0u);
    std::string client;
    for (const std::string& line : client_lines) client += line;
    EXPECT_NE(client.find("stream " + stream + " @60 codec 1"), std::string::npos) << client;
    EXPECT_GT(file_size(dir.file("frames.h264")).value_or(0), 0u);
    EXPECT_NE(console.find(format("listening on UDP {} (1 paired headset(s))", port)), std::string::npos) << console;
    EXPECT_NE(console.find("capture screen " + desktop + " (scale "), std::string::npos) << console;
    EXPECT_NE(console.find("e2e headset (127.0.0.1:"), std::string::npos) << console;
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << console;
}

TEST(ConsoleStream, TheTestClientReceivesTheCapturedDesktop) {
    stream_the_captured_desktop("1280x720x24", "1280x720", "1280x720");
}

// An odd desktop once failed every session with "width not divisible by 2 (1001x601)": it
// streams with its last column and row cropped.
TEST(ConsoleStream, AnOddDesktopStreamsAtItsEvenSize) {
    // The console must name the full 1001x601, while the client is told 1000x600.
    stream_the_captured_desktop("1001x601x24", "1001x601", "1000x600");
}

}  // namespace
}  // namespace veilcast
