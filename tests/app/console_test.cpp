// The console service and the video test modes: in this process with fake video backends, and
// as the program runs them (a damaged store; Ctrl-C on Linux as SIGINT).
#include "app/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"
#include "net/udp.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "video/session_fakes.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// Polls about every 10 ms. The condition is tested before the clock, so one that already holds
// succeeds whatever the limit, and one that turns true during the last sleep still counts. A
// condition that blocks is not interrupted.
bool eventually(const std::function<bool()>& condition, Duration limit = 10s) {
    const Instant until = now() + limit;
    while (!condition()) {
        if (now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---- Monitor list --------------------------------------------------------------------------

TEST(ConsoleList, OneLinePerMonitorInListOrder) {
    // A monitor to the left of and above the main one has a negative origin, so the coordinates
    // must be printed as signed numbers.
    MonitorInfo left = test::monitor_at("\\\\.\\DISPLAY2", -1920, -200, 1920, 1080, 0x8086);
    left.adapter = "Intel(R) UHD Graphics 770";
    MonitorInfo main = test::monitor_at("\\\\.\\DISPLAY1", 0, 0, 2560, 1440, 0x10DE);
    main.adapter = "NVIDIA GeForce RTX 4070";
    // Vendor 0xA has a single hex digit and checks the padding to four: 000A.
    MonitorInfo odd = test::monitor_at("HDMI-1", 10, 20, 800, 600, 0xA);
    odd.adapter = "virtual";
    std::vector<std::string> lines;
    // Both the source of the list and the printer are passed in, so the test needs no real display
    // and collects the lines in order.
    const Status done = run_monitor_list(
        [&]() -> Result<std::vector<MonitorInfo>> {
            return std::vector{left, main, odd};
        },
        [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(done.ok());
    // The number in brackets is the position in the list, not the number in the display name:
    // DISPLAY2 comes first and gets [0].
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[0] \\\\.\\DISPLAY2 1920x1080 @(-1920,-200) on Intel(R) UHD Graphics 770 (vendor 8086)",
                         "[1] \\\\.\\DISPLAY1 2560x1440 @(0,0) on NVIDIA GeForce RTX 4070 (vendor 10DE)",
                         "[2] HDMI-1 800x600 @(10,20) on virtual (vendor 000A)",
                     }));
}

// An empty list counts as success, while an error from the listing call comes back with its
// message unchanged.
TEST(ConsoleList, NoMonitorPrintsNothingAndAListingErrorEndsTheMode) {
    std::vector<std::string> lines;
    const auto print = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_TRUE(
        run_monitor_list([]() -> Result<std::vector<MonitorInfo>> { return std::vector<MonitorInfo>{}; }, print).ok());
    EXPECT_TRUE(lines.empty());
    const Status failed =
        run_monitor_list([]() -> Result<std::vector<MonitorInfo>> { return make_error("no display"); }, print);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no display");
}

// ---- Bench mode ----------------------------------------------------------------------------

class ConsoleBench : public ::testing::Test {
protected:
    // The callbacks that record something capture `this`, so what a run does ends up in the
    // fixture's members, where a test reads it after run_bench_mode returns.
    void SetUp() override {
        capture_log.next_changes = true;
        backends.open_capture = [this](std::size_t index) -> Result<std::unique_ptr<DesktopCapture>> {
            opened_index = index;
            return std::unique_ptr<DesktopCapture>(
                std::make_unique<test::FakeCapture>(test::monitor_at("MAIN", 0, 0, 2560, 1440), capture_log));
        };
        backends.encoders = [this](const DesktopCapture&, const EncoderConfig& encoder_config) {
            return test::fake_candidates(encoder_log, encoder_config);
        };
        // The returned names are the settings that could not be made, so this fake reports both as
        // failed.
        backends.raise_priorities = [this](const DesktopCapture&) {
            ++priority_calls;
            return std::vector<std::string>{"process priority", "GPU scheduling class"};
        };
        environment.gpu_timer = [](const DesktopCapture&) -> Result<std::unique_ptr<GpuTimer>> {
            return std::unique_ptr<GpuTimer>(std::make_unique<test::UnreadableGpuTimer>());
        };
        environment.print = [this](std::string_view line) { lines.emplace_back(line); };
        // The fake monitor is 2560x1440, so a width of 1920 forces a scaled picture: 1440 * 1920 /
        // 2560 = 1080 lines.
        config.fixed_width = 1920;
        config.monitor_index = 0;
    }

    test::CaptureLog capture_log;
    test::EncoderLog encoder_log;
    SessionBackends backends;
    BenchEnvironment environment;
    ServiceConfig config;
    std::vector<std::string> lines;
    // Starts at a value no test configures, so reading 0 afterwards proves that open_capture ran
    // and was given config.monitor_index.
    std::size_t opened_index = 99;
    int priority_calls = 0;
};

TEST_F(ConsoleBench, PrintsTheCaptureAndEncoderLinesBeforeTheBench) {
    config.raise_priority = false;
    const Status done = run_bench_mode(mode::Bench{2, std::nullopt}, config, backends, environment);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(opened_index, 0u);
    EXPECT_EQ(priority_calls, 0);
    // An assertion, not an expectation, because the lines below index the vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "capture MAIN 2560x1440 on Test Adapter (vendor 10DE)");
    EXPECT_EQ(lines[1], "encoder fake Av1 1920x1080 40000 kbps P1");
    // rfind with position 0 matches only at the start of the string. The rest of the line is left
    // open because it follows the measured run.
    EXPECT_EQ(lines[2].rfind("2 frames in ", 0), 0u) << lines[2];
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("priority:", 0), std::string::npos) << line;
    // Exactly one resize, to the encoder's size, is expected for the whole run.
    EXPECT_EQ(capture_log.resizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1920, 1080}}));
}

TEST_F(ConsoleBench, FailedPrioritiesArePrintedByName) {
    const Status done = run_bench_mode(mode::Bench{1, std::nullopt}, config, backends, environment);
    ASSERT_TRUE(done.ok()) << done.error().message;
    ASSERT_GE(lines.size(), 2u);
    // raise_priority keeps its default of true here, and the failure line comes between the
    // capture line and the encoder line. The failures do not end the bench.
    EXPECT_EQ(lines[1], "priority: could not set process priority, GPU scheduling class");
}

TEST_F(ConsoleBench, ACodecThatWillNotOpenEndsTheModeWithoutFallback) {
    encoder_log.available = {Codec::H264};
    // With an override only that codec is tried, so the available H.264 must not be picked and the
    // error names Hevc alone.
    config.codec_override = Codec::Hevc;
    const Status done = run_bench_mode(mode::Bench{1, std::nullopt}, config, backends, environment);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, "no usable hardware encoder (fake Hevc: not supported)");
    config.codec_override.reset();  // auto: the order goes on to H.264
    lines.clear();
    ASSERT_TRUE(run_bench_mode(mode::Bench{1, std::nullopt}, config, backends, environment).ok());
    // Index 2 and not 1, because the priority line of this run takes index 1.
    EXPECT_EQ(lines[2], "encoder fake H264 1920x1080 40000 kbps P1");
}

// ---- Console service -----------------------------------------------------------------------

class ConsoleService : public ::testing::Test {
protected:
    void SetUp() override {
        // Each attempt to open a capture fails, so no session gets going. The service has to log
        // that and keep running until it is stopped, which run_until checks through the outcome.
        backends.open_capture = [](std::size_t) -> Result<std::unique_ptr<DesktopCapture>> {
            return make_error("no capture in this test");
        };
        backends.list_monitors = []() -> Result<std::vector<MonitorInfo>> { return std::vector<MonitorInfo>{}; };
    }

    // Runs the console service on a thread until `seen` is in the log, then stops it as a
    // console control event does.
    std::string run_until(bool pair, const std::string& seen) {
        // Begins as an error, so it can only be ok if the service really returned ok. The thread
        // writes it and this function reads it only after join, so no lock is needed.
        Status outcome = make_error("did not return");
        std::thread service([&] { outcome = run_console_service(pair, config, backends); });
        // The result is kept and checked after the join. A fatal assertion here would return while
        // the thread is still joinable, and destroying such a std::thread terminates the whole
        // test program.
        const bool appeared = eventually([&] { return log().find(seen) != std::string::npos; });
        // Asked for even when the text never appeared, since otherwise the join could wait without
        // end.
        console_stop_requested();
        service.join();
        EXPECT_TRUE(appeared) << log();
        EXPECT_TRUE(outcome.ok()) << outcome.error().message;
        return log();
    }

    // A log that cannot be read yet gives an empty string, so polling goes on until the service
    // has written it.
    std::string log() {
        const auto bytes = read_file(dir.file("veilcast.log"));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    // Must stay above data_dir: members are initialised in declaration order, and data_dir reads
    // dir.path().
    TempDir dir;
    ScopedEnv data_dir{"VEILCAST_DATA_DIR", dir.path()};
    SessionBackends backends;
    ServiceConfig config = loopback_config();

    // Static because it serves as the initialiser of config and needs nothing from the object
    // under construction.
    static ServiceConfig loopback_config() {
        ServiceConfig c;
        c.port = 0;  // a free one: the line shows which
        c.bind_addr = IpAddress::v4(127, 0, 0, 1);
        return c;
    }
};

TEST_F(ConsoleService, LogsTheBoundPortAndTheNumberOfPairedHeadsetsBeforeAnySession) {
    const std::string text = run_until(false, "service error: no capture in this test");
    const auto listening = text.find("listening on UDP ");
    ASSERT_NE(listening, std::string::npos) << text;
    // A 0 here would mean that the requested port is logged instead of the one the system
    // assigned.
    EXPECT_EQ(text.find("listening on UDP 0 "), std::string::npos) << text;
    EXPECT_NE(text.find(" (0 paired headset(s))", listening), std::string::npos) << text;
    // Both are positions in the same log text, so the smaller one was written earlier.
    EXPECT_LT(listening, text.find("service error: no capture in this test"));
    EXPECT_EQ(text.find("pairing open"), std::string::npos);
}

// A second copy: the port is taken, and the mode ends with that error before opening a capture.
TEST_F(ConsoleService, APortInUseEndsTheModeWithItsErrorBeforeAnyCapture) {
    // Port 0 lets the system pick a free port. The socket stays open until the end of the test, so
    // the service cannot get that port.
    auto blocker = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(blocker.ok()) << blocker.error().message;
    config.port = blocker->local_address()->port;
    int captures = 0;
    backends.open_capture = [&](std::size_t) -> Result<std::unique_ptr<DesktopCapture>> {
        ++captures;
        return make_error("no capture in this test");
    };
    // Called on the test's own thread, without a stop request: the mode has to return by itself
    // when the bind fails.
    const Status outcome = run_console_service(false, config, backends);
    ASSERT_FALSE(outcome.ok());
    // Only the beginning is compared, as the part in brackets is the reason for the failure and
    // may differ between systems.
    EXPECT_EQ(outcome.error().message.rfind(format("UDP port {} unavailable (", config.port), 0), 0u)
        << outcome.error().message;
    EXPECT_EQ(captures, 0);
    EXPECT_EQ(log().find("listening on UDP"), std::string::npos) << log();
}

TEST_F(ConsoleService, PairOpensTheWindowBeforeListening) {
    // Waits for the later of the two lines, so the pairing line must already be in the text
    // returned.
    const std::string text = run_until(true, "listening on UDP");
    const auto pairing = text.find("pairing open for 2 minutes");
    const auto listening = text.find("listening on UDP ");
    ASSERT_NE(pairing, std::string::npos) << text;
    ASSERT_NE(listening, std::string::npos) << text;
    EXPECT_LT(pairing, listening);
}

TEST(ConsoleProgram, ADamagedStoreEndsTheConsoleWithItsError) {
    TempDir dir;
    ScopedEnv data_dir("VEILCAST_DATA_DIR", dir.path());
    ScopedEnv no_display("DISPLAY", std::nullopt);
    const std::string devices = path_join(dir.path(), "devices.dat");
    test::write_text(devices, "not a store");
    // Runs the real program, which inherits the environment set above and so finds the damaged
    // store in the temporary directory.
    const test::ProcessResult result = test::run_process(VEILCAST_EXE, {"--console"});
    EXPECT_EQ(result.exit_code, 1);
    // The message has to begin with the path of the store, so that the user learns which file is
    // at fault.
    EXPECT_NE(result.out.find("error: " + devices), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("listening on UDP"), std::string::npos) << result.out;
}

#ifndef _WIN32
TEST(ConsoleProgram, SigintStopsTheServiceAndTheProgramExitsWithZero) {
    TempDir dir;
    ScopedEnv data_dir("VEILCAST_DATA_DIR", dir.path());
    ScopedEnv no_display("DISPLAY", std::nullopt);  // the sessions fail at once
    const std::string out_path = dir.file("out.txt");
    // The paths and the environment are prepared before the fork, so the child has only system
    // calls to make before execl. If execl fails, _exit(127) leaves without running the test
    // program's exit handlers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::dup2(in, 0);
        ::execl(VEILCAST_EXE, VEILCAST_EXE, "--console", "--port", "0", "--bind", "127.0.0.1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto output = [&] {
        const auto bytes = read_file(out_path);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    // Only noted here and checked at the end, so that a failure cannot return early and leave the
    // child running.
    const bool listening = eventually([&] { return output().find(" (0 paired headset(s))") != std::string::npos; });
    // Twice, as an impatient user does: the second one must not end the process either.
    ::kill(child, SIGINT);
    ::kill(child, SIGINT);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
    // successful call also reaps the child, so the kill below is reserved for the case where it
    // has not ended.
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 5s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(listening) << output();
    ASSERT_TRUE(ended) << output();
    // Under the default action SIGINT would end the process by signal, and WIFEXITED would be
    // false. A normal exit therefore shows that the program handled both signals.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << output();
}
#endif

}  // namespace
}  // namespace veilcast
