#include "video/bench.hpp"

#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/format.hpp"
#include "video/output_file.hpp"
#include "video/stream_rules.hpp"

namespace veilcast {

namespace {

double ms_of(Duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

void print_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    write_stdout(out);
}

double quantile_of_sorted(std::span<const double> sorted, double q) {
    // The input must be sorted and not empty: for size 0 the subtraction would wrap.
    // percentile_line makes sure of both.
    const auto last = static_cast<double>(sorted.size() - 1);
    // Rounds down to an existing value and does not interpolate: with 10 values, 0.95 gives
    // floor(8.55) = 8, the ninth smallest, and 1.0 gives index 9, the maximum.
    const auto index = static_cast<std::size_t>(std::floor(q * last));
    return sorted[std::min(index, sorted.size() - 1)];
}

std::optional<std::string> percentile_line(std::string_view name, std::vector<double> values) {
    std::erase_if(values, [](double value) { return !std::isfinite(value); });
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return format("{}: p50 {:.2}  p95 {:.2}  p99 {:.2}  max {:.2}", name, quantile_of_sorted(values, 0.5),
                  quantile_of_sorted(values, 0.95), quantile_of_sorted(values, 0.99), quantile_of_sorted(values, 1.0));
}

std::string slow_frame_line(std::uint32_t index, const BenchFrame& frame) {
    return format("#{}: total {:.1} = compose {:.1} (gpu {:.1}) + encode {:.1}, {} KB{}", index, frame.total_ms,
                  frame.compose_cpu_ms, frame.compose_gpu_ms, frame.encode_ms, frame.bytes / 1024,
                  frame.keyframe ? " IDR" : "");
}

std::string bench_summary_line(std::uint32_t frames, double elapsed_seconds, std::uint64_t desktop_updates,
                               std::uint64_t key_frames, std::uint64_t total_bytes) {
    const double kbps = elapsed_seconds > 0 ? static_cast<double>(total_bytes) * 8 / elapsed_seconds / 1000 : 0.0;
    return format("{} frames in {:.2}s, {} desktop updates, {} IDR, avg {:.1} kbps", frames, elapsed_seconds,
                  desktop_updates, key_frames, kbps);
}

Status run_bench(DesktopCapture& capture, Encoder& encoder, std::uint32_t frames, std::uint32_t fps,
                 const std::optional<std::string>& out_path, const BenchEnvironment& environment) {
    std::optional<OutputFile> out;
    if (out_path) {
        auto created = OutputFile::create(*out_path);
        if (!created) return std::move(created).take_error();
        out.emplace(std::move(*created));
    }

    const Duration period = frame_period(fps);
    auto timer = environment.gpu_timer(capture);
    if (!timer) return std::move(timer).take_error();
    const auto& clock = environment.clock;

    std::vector<BenchFrame> measured;
    measured.reserve(frames);
    std::vector<std::string> slow;
    std::uint64_t updates = 0;
    std::uint64_t key_frames = 0;
    std::uint64_t total_bytes = 0;

    const Instant start = clock();
    Instant deadline = start;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // At least one acquisition per frame, so that the first frame has an image.
        do {
            const Instant now = clock();
            const auto left =
                deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
            const auto timeout = static_cast<std::uint32_t>(std::max<long long>(left, 1));
            auto acquired = acquire_change(capture, timeout);
            if (!acquired) return std::move(acquired).take_error();
            if (*acquired) ++updates;
        } while (clock() < deadline);
        deadline += period;

        const Instant t0 = clock();
        (*timer)->begin();
        if (auto composed = capture.compose_frame(); !composed) return composed;
        (*timer)->end();
        const Instant t1 = clock();
        auto frame = encoder.encode(i == 0);
        if (!frame) return std::move(frame).take_error();
        const Instant t2 = clock();

        BenchFrame entry;
        entry.total_ms = ms_of(t2 - t0);
        entry.compose_cpu_ms = ms_of(t1 - t0);
        entry.compose_gpu_ms = (*timer)->read_ms();
        entry.encode_ms = ms_of(t2 - t1);
        entry.bytes = frame->data.size();
        entry.keyframe = frame->keyframe;
        if (t2 - t0 > kSlowFrame) slow.push_back(slow_frame_line(i, entry));
        measured.push_back(entry);

        total_bytes += frame->data.size();
        if (frame->keyframe) ++key_frames;
        if (out) {
            if (auto written = out->write(frame->data); !written) return written;
        }
    }
    const double elapsed = std::chrono::duration<double>(clock() - start).count();

    const LineOut& print = environment.print;
    print(bench_summary_line(frames, elapsed, updates, key_frames, total_bytes));
    const auto series = [&](double BenchFrame::*field) {
        std::vector<double> values;
        values.reserve(measured.size());
        for (const BenchFrame& entry : measured) values.push_back(entry.*field);
        return values;
    };
    // With no frame there is nothing to rank: only the summary and the slow count are printed.
    if (auto line = percentile_line("total ms   ", series(&BenchFrame::total_ms))) print(*line);
    if (auto line = percentile_line("compose cpu", series(&BenchFrame::compose_cpu_ms))) print(*line);
    if (auto line = percentile_line("compose gpu", series(&BenchFrame::compose_gpu_ms))) print(*line);
    if (auto line = percentile_line("encode     ", series(&BenchFrame::encode_ms))) print(*line);
    print(format("{} frames over 16 ms", slow.size()));
    for (std::size_t i = 0; i < slow.size() && i < kSlowLinesShown; ++i) print("  " + slow[i]);

    if (out) {
        if (auto flushed = out->flush(); !flushed) return flushed;
    }
    return {};
}

}  // namespace veilcast
