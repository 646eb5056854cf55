// The encoding bench over a fake capture and encoder and a clock that moves only with them: the
// percentile rule, every printed line, the stream file.
#include "video/bench.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "support/temp_dir.hpp"
#include "video/session_fakes.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::CaptureLog;
using test::EncoderLog;
using test::FakeCapture;
using test::FakeClock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The index is floor(q * (n - 1)) in the sorted values. For the four values 1 to 4, p50 is at
// floor(1.5) = 1, giving 2, and p95 is at floor(2.85) = 2, giving 3.
TEST(BenchPercentiles, TheValueAtQuantileQIsAtFloorOfQTimesNMinusOne) {
    // With 101 values from 0 to 100 each value equals its index, so a percentile reads as its own
    // number.
    std::vector<double> hundred_and_one;
    for (int i = 100; i >= 0; --i) hundred_and_one.push_back(i);  // unsorted on purpose
    struct Case {
        std::vector<double> values;
        std::string expected;
    };
    // In the last case only 1 and 2 survive the filter. All three quantiles fall at index 0, while
    // the maximum is 2.
    const Case cases[] = {
        {{7.25}, "x: p50 7.25  p95 7.25  p99 7.25  max 7.25"},  // one frame: all the same
        {{4, 1, 3, 2}, "x: p50 2.00  p95 3.00  p99 3.00  max 4.00"},
        {hundred_and_one, "x: p50 50.00  p95 95.00  p99 99.00  max 100.00"},
        {{kNaN, 2, kInf, 1, -kInf}, "x: p50 1.00  p95 1.00  p99 1.00  max 2.00"},  // only finite ones
    };
    for (const Case& c : cases) EXPECT_EQ(percentile_line("x", c.values), c.expected);
    // With no finite value there is no line at all, rather than one with zeros or NaN.
    EXPECT_EQ(percentile_line("compose gpu", {kNaN, kNaN}), std::nullopt);
    EXPECT_EQ(percentile_line("x", {}), std::nullopt);
}

TEST(BenchLines, SlowFrameAndSummary) {
    // The sizes are whole units of 1024 bytes, rounded down: 5000 gives 4 KB, and 1023 below gives
    // 0 KB.
    BenchFrame frame{17.06, 1.04, kNaN, 16.02, 5000, true};
    EXPECT_EQ(slow_frame_line(0, frame), "#0: total 17.1 = compose 1.0 (gpu NaN) + encode 16.0, 4 KB IDR");
    frame.keyframe = false;
    // 0.25 is an exact tie in binary, which rounds to the even digit and prints as 0.2.
    frame.compose_gpu_ms = 0.25;
    frame.bytes = 1023;
    EXPECT_EQ(slow_frame_line(12, frame), "#12: total 17.1 = compose 1.0 (gpu 0.2) + encode 16.0, 0 KB");
    // 50,000,000 bytes are 400,000,000 bits; over 10.004 s that is 39984.0 kbps. The rate uses the
    // unrounded time, although 10.00s is printed.
    EXPECT_EQ(bench_summary_line(600, 10.004, 600, 1, 50'000'000),
              "600 frames in 10.00s, 600 desktop updates, 1 IDR, avg 39984.0 kbps");
    // A run of no length must give a rate of 0.0 instead of dividing by zero.
    EXPECT_EQ(bench_summary_line(0, 0.0, 0, 0, 0), "0 frames in 0.00s, 0 desktop updates, 0 IDR, avg 0.0 kbps");
}

class BenchRun : public ::testing::Test {
protected:
    void SetUp() override {
        capture_log.next_changes = true;
        capture_log.clock = &clock;
        capture_log.compose_time = 1ms;
        // The acquisition waits its whole time-out.
        capture_log.on_acquire = [this] { clock.advance(std::chrono::milliseconds(capture_log.timeouts.back())); };
        encoder_log.clock = &clock;
        // With 1 ms to compose, each frame takes 21 ms, above the 16 ms mark that makes it slow.
        encoder_log.encode_time = 20ms;
        encoder_log.frame_size = 3000;
        environment.clock = clock.function();
        // A timer without readings leaves the GPU time as NaN, so the GPU percentile line is left
        // out.
        environment.gpu_timer = [](const DesktopCapture&) -> Result<std::unique_ptr<GpuTimer>> {
            return std::unique_ptr<GpuTimer>(std::make_unique<test::UnreadableGpuTimer>());
        };
        environment.print = [this](std::string_view line) { lines.emplace_back(line); };
    }

    // The clock and logs are declared before the fakes built from them, since members are
    // constructed in this order.
    FakeClock clock;
    CaptureLog capture_log;
    EncoderLog encoder_log;
    FakeCapture capture{test::monitor_at("MAIN", 0, 0, 1920, 1080), capture_log};
    test::FakeEncoder encoder{Codec::H264, encoder_log};
    BenchEnvironment environment;
    std::vector<std::string> lines;
    test::TempDir dir;
};

TEST_F(BenchRun, PrintsTheSummaryPercentilesAndSlowFramesAndWritesTheStream) {
    (void)encoder.encode(true);  // the opening's probe, as open_encoder leaves it
    // The expected output has one IDR and 9000 bytes for three frames, so this earlier frame must
    // not show in the bench's figures.
    const std::string out = dir.file("stream.h264");
    const Status done = run_bench(capture, encoder, 3, 60, out, environment);
    // The rate in the first line is 72,000 bits over 66 ms, or 1090.9 kbps, and each frame of 3000
    // bytes prints as 2 KB.
    ASSERT_TRUE(done.ok()) << done.error().message;
    // Frame 0 starts at once; frames 1 and 2 are late (each takes 22 ms of a 16.7 ms period), so
    // each waits one 1 ms acquisition: 66 ms in all.
    const std::vector<std::string> expected{
        "3 frames in 0.07s, 3 desktop updates, 1 IDR, avg 1090.9 kbps",
        "total ms   : p50 21.00  p95 21.00  p99 21.00  max 21.00",
        "compose cpu: p50 1.00  p95 1.00  p99 1.00  max 1.00",
        "encode     : p50 20.00  p95 20.00  p99 20.00  max 20.00",  // no GPU line: all NaN
        "3 frames over 16 ms",
        "  #0: total 21.0 = compose 1.0 (gpu NaN) + encode 20.0, 2 KB IDR",
        "  #1: total 21.0 = compose 1.0 (gpu NaN) + encode 20.0, 2 KB",
        "  #2: total 21.0 = compose 1.0 (gpu NaN) + encode 20.0, 2 KB",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(encoder_log.frames, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(capture_log.composed, 3);
    // Three frames of 3000 bytes, with nothing added around them in the file.
    EXPECT_EQ(file_size(out), 9000u);
}

TEST_F(BenchRun, FramesWaitForTheirDeadline) {
    // One acquisition of 1 ms, 1 ms to compose and 2 ms to encode bring frame 0 to its end at 4
    // ms.
    encoder_log.encode_time = 2ms;
    const Status done = run_bench(capture, encoder, 3, 60, std::nullopt, environment);
    ASSERT_TRUE(done.ok()) << done.error().message;
    // Frame 1 is due 16.67 ms after the start and 4 ms were used: the acquisitions wait the
    // whole milliseconds left (12), then at least 1 ms until the deadline has passed.
    EXPECT_EQ(capture_log.timeouts, (std::vector<std::uint32_t>{1, 12, 1, 13, 1}));
    // Frame 1 ends at 20 ms. Waits of 13 and 1 ms then pass the 33.33 ms deadline at 34, and frame
    // 2 ends at 37 ms: 72,000 bits over 37 ms is 1945.9 kbps. Each of the five acquisitions counts
    // as a desktop update.
    EXPECT_EQ(lines[0], "3 frames in 0.04s, 5 desktop updates, 1 IDR, avg 1945.9 kbps") << lines[0];
}

TEST_F(BenchRun, ZeroFramesPrintOnlyTheSummaryAndTheSlowCount) {
    const Status done = run_bench(capture, encoder, 0, 60, std::nullopt, environment);
    ASSERT_TRUE(done.ok());
    // Without frames there are no values to rank, so the percentile lines are absent.
    EXPECT_EQ(lines, (std::vector<std::string>{"0 frames in 0.00s, 0 desktop updates, 0 IDR, avg 0.0 kbps",
                                               "0 frames over 16 ms"}));
}

TEST_F(BenchRun, ErrorsEndTheBench) {
    capture_log.acquire_error = "desktop resolution changed, restart required";
    Status done = run_bench(capture, encoder, 5, 60, std::nullopt, environment);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, "desktop resolution changed, restart required");
    // A failed run prints nothing, not even a summary of the frames so far.
    EXPECT_TRUE(lines.empty());

    // The directory "missing" is never created, so the stream file cannot be opened. The
    // acquisition error is still set, so a message about the path shows that the file is opened
    // before the first acquisition.
    const std::string unwritable = dir.file("missing") + "/stream.h264";
    done = run_bench(capture, encoder, 5, 60, unwritable, environment);
    ASSERT_FALSE(done.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(done.error().message.rfind(unwritable, 0), 0u) << done.error().message;
}

}  // namespace
}  // namespace veilcast
