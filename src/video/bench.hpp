// The encoding bench (--bench N [--out f]): captures, composes and encodes N frames at the
// stream's frame rate, times each stage on the CPU and the composition on the GPU, optionally
// writes the encoded stream (the raw concatenation of the frames, starting with a key frame)
// to a file, and prints a summary, percentiles per stage and the frames over 16 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "encoder/encoder.hpp"
#include "video/capture.hpp"
#include "video/gputimer.hpp"

namespace veilcast {

// Where the console modes print: one line, without its line feed.
using LineOut = std::function<void(std::string_view line)>;
// The line and its line feed on standard output, in one write.
void print_line(std::string_view line);

// The value at quantile q of ascending values: the element at index ⌊q × (n − 1)⌋ (n ≥ 1).
double quantile_of_sorted(std::span<const double> sorted, double q);

// "{name}: p50 {a}  p95 {b}  p99 {c}  max {d}" in ms with two decimals, over the finite values
// sorted ascending; nothing when no value is finite. `name` is printed as given.
std::optional<std::string> percentile_line(std::string_view name, std::vector<double> values);

struct BenchFrame {
    double total_ms = 0;
    double compose_cpu_ms = 0;
    double compose_gpu_ms = 0;  // NaN when the GPU time could not be read
    double encode_ms = 0;
    std::size_t bytes = 0;
    bool keyframe = false;
};

inline constexpr Duration kSlowFrame = std::chrono::milliseconds(16);
inline constexpr std::size_t kSlowLinesShown = 12;

// "#{i}: total {t} = compose {cpu} (gpu {gpu}) + encode {e}, {kb} KB{ IDR}"
std::string slow_frame_line(std::uint32_t index, const BenchFrame& frame);
// "{N} frames in {s}s, {updates} desktop updates, {idr} IDR, avg {kbps} kbps"
std::string bench_summary_line(std::uint32_t frames, double elapsed_seconds, std::uint64_t desktop_updates,
                               std::uint64_t key_frames, std::uint64_t total_bytes);

struct BenchEnvironment {
    std::function<Instant()> clock = &veilcast::now;
    std::function<Result<std::unique_ptr<GpuTimer>>(const DesktopCapture&)> gpu_timer =
        [](const DesktopCapture& capture) { return create_gpu_timer(capture.d3d11_device()); };
    LineOut print = &print_line;
};

// The capture has its stream size set and the encoder was opened for it. Any failure of the
// capture, the composition, the encoder, the GPU queries or the file ends the bench.
Status run_bench(DesktopCapture& capture, Encoder& encoder, std::uint32_t frames, std::uint32_t fps,
                 const std::optional<std::string>& out_path, const BenchEnvironment& environment = {});

}  // namespace veilcast
