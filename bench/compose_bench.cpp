// The CPU composition and x264's threads, on a desktop-like picture (gradients, rows of
// text-like marks, a photo-like noisy panel):
// - ComposeBox / ComposeSwscale: one picture from a 1920x1080 desktop at its own size and from
//   a 3840x2160 desktop to 1080p, by the box conversion and by libswscale, with 1 to 15 threads
//   (the argument); wall time per picture and the process's CPU time per picture;
// - ComposeTyping / ComposeFullChange: a picture after a 300 × 20 change and after a whole-screen
//   change, through the changed-parts composition;
// - X264Slices: one 1080p ultrafast/zerolatency P picture with 1 to 15 slice threads;
// - X264StillAfterIdle: x264 alone on a still desktop with one small change after an idle gap;
// - ConvertOneThread1080 / MemcpyDesktop1080: the box conversion of a 1080p picture on one
//   thread by SSE2 alone (0) and by the best the CPU has (1), against a memcpy of its desktop;
// - HostFrame1080: the host's own composition and encoder (libx264 with the composition's
//   macroblock hints) for a change of the first argument in per mille of the screen, with the
//   second argument's x264 threads (0: the host's choice), with the hints (third argument 1)
//   or without (0): CPU and wall time per frame;
// - HostFrameAfterIdle1080: the same for a 300 × 200 change after 150 ms of a still desktop,
//   median and p90 of its wall time, with 1 to 4 x264 threads.
// Run on all cores and under `taskset -c 0,1` to see where more threads stop paying.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/cpu_budget.hpp"
#include "encoder/encoder.hpp"
#include "platform/linux/bgrx_to_yuv420.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "platform/linux/cpu_limits.hpp"
#include "platform/linux/encoder_x264.hpp"

namespace veilcast {

namespace {

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

struct Desktop {
    std::uint32_t width, height;
    std::vector<std::uint8_t> bytes;
    Desktop(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1)
        : width(w), height(h), bytes(std::size_t{w} * h * 4) {
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = bytes.data() + (std::size_t{y} * w + x) * 4;
                int r = 160 + static_cast<int>(x * 80 / w), g = 170 + static_cast<int>(y * 60 / h), b = 200;
                const bool mark = (y % 18) >= 4 && (y % 18) < 14 && (mix(x / 6 + y / 18 * 977 + seed) & 3) != 0 &&
                                  (mix(x * 7919 + y * 104729 + seed) & 1);
                if (mark) r = g = b = 40;
                if (x > w / 2 && y > h / 2) {  // a noisy photo-like quarter
                    const std::uint32_t n = mix(x * 31 + y * 17 + seed);
                    r = static_cast<int>(n & 0xFF), g = static_cast<int>((n >> 8) & 0xFF),
                    b = static_cast<int>((n >> 16) & 0xFF);
                }
                p[0] = static_cast<std::uint8_t>(b);
                p[1] = static_cast<std::uint8_t>(g);
                p[2] = static_cast<std::uint8_t>(r);
                p[3] = 0;
            }
        }
    }
    DesktopPixels pixels() { return DesktopPixels{bytes.data(), width, height, std::size_t{width} * 4}; }
};

void compose(benchmark::State& state, std::uint32_t desktop_width, std::uint32_t desktop_height, bool box) {
    Desktop desktop(desktop_width, desktop_height);
    CompositorOptions options;
    options.threads = static_cast<unsigned>(state.range(0));
    options.box_conversion = box;
    auto compositor = CpuCompositor::create(desktop_width, desktop_height, options);
    if (!compositor || !(*compositor)->set_stream_size(1920, 1080)) {
        state.SkipWithError("no compositor");
        return;
    }
    for (auto _ : state) {
        if (!(*compositor)->compose(desktop.pixels(), {})) state.SkipWithError("compose failed");
        benchmark::ClobberMemory();
    }
}

void ComposeBox1080(benchmark::State& state) { compose(state, 1920, 1080, true); }
void ComposeSwscale1080(benchmark::State& state) { compose(state, 1920, 1080, false); }
void ComposeBox4k(benchmark::State& state) { compose(state, 3840, 2160, true); }
void ComposeSwscale4k(benchmark::State& state) { compose(state, 3840, 2160, false); }

void thread_args(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 2, 3, 4, 6, 8, 12, 15}) b->Arg(threads);
    b->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}
// One picture after a typing-sized change (a 300 × 20 run of text) and after a change of the
// whole screen, through the changed-parts composition, at the compositor's own thread count.
void compose_change(benchmark::State& state, std::uint32_t desktop_width, std::uint32_t desktop_height,
                    ImageRect change) {
    Desktop desktop(desktop_width, desktop_height);
    auto compositor = CpuCompositor::create(desktop_width, desktop_height);
    if (!compositor || !(*compositor)->set_stream_size(1920, 1080) || !(*compositor)->compose(desktop.pixels(), {})) {
        state.SkipWithError("no compositor");
        return;
    }
    for (auto _ : state) {
        if (!(*compositor)->compose_changed(desktop.pixels(), {}, std::span(&change, 1)))
            state.SkipWithError("compose failed");
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = (*compositor)->threads();
}
void ComposeTyping1080(benchmark::State& state) { compose_change(state, 1920, 1080, {600, 500, 900, 520}); }
void ComposeFullChange1080(benchmark::State& state) { compose_change(state, 1920, 1080, {0, 0, 1920, 1080}); }
void ComposeTyping4k(benchmark::State& state) { compose_change(state, 3840, 2160, {1200, 1000, 1800, 1040}); }
void ComposeFullChange4k(benchmark::State& state) { compose_change(state, 3840, 2160, {0, 0, 3840, 2160}); }
BENCHMARK(ComposeTyping1080)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ComposeFullChange1080)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ComposeTyping4k)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ComposeFullChange4k)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(ComposeBox1080)->Apply(thread_args);
BENCHMARK(ComposeSwscale1080)->Apply(thread_args);
BENCHMARK(ComposeBox4k)->Apply(thread_args);
BENCHMARK(ComposeSwscale4k)->Apply(thread_args);

// x264 as the host opens it, with a given number of slice threads, fed the composed desktop;
// `change` alters the picture before each encoding (its number given) and returns the time to
// wait before it; the manual time of an iteration is the encoding alone.
template <typename Change>
void run_x264(benchmark::State& state, Change change) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) {
        state.SkipWithError("no libx264");
        return;
    }
    context->width = 1920;
    context->height = 1080;
    context->time_base = AVRational{1, 60};
    context->framerate = AVRational{60, 1};
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->bit_rate = context->rc_max_rate = context->rc_min_rate = 40'000'000;
    context->rc_buffer_size = 2 * 40'000'000 / 60;
    context->gop_size = 1 << 30;
    context->max_b_frames = 0;
    context->thread_count = static_cast<int>(state.range(0));
    context->thread_type = FF_THREAD_SLICE;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "x264-params", "repeat-headers=1:scenecut=0:rc-lookahead=0:sync-lookahead=0", 0);
    const int opened = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    Desktop desktop(1920, 1080, 3);
    auto compositor = CpuCompositor::create(1920, 1080);
    if (opened < 0 || !frame || !packet || !compositor || !(*compositor)->compose(desktop.pixels(), {})) {
        state.SkipWithError("x264 did not open");
    } else {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 1920;
        frame->height = 1080;
        av_frame_get_buffer(frame, 64);
        const Picture& picture = (*compositor)->picture();
        for (int p = 0; p < 3; ++p) {
            const int rows = p == 0 ? 1080 : 540;
            for (int y = 0; y < rows; ++y)
                std::copy_n(picture.planes[p] + y * picture.strides[p], p == 0 ? 1920 : 960,
                            frame->data[p] + y * frame->linesize[p]);
        }
        std::int64_t pts = 0;
        for (auto _ : state) {
            av_frame_make_writable(frame);
            const std::chrono::milliseconds gap = change(*frame, pts);
            if (gap.count() > 0) std::this_thread::sleep_for(gap);
            const auto start = std::chrono::steady_clock::now();
            frame->pts = pts++;
            avcodec_send_frame(context, frame);
            while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}

// Each picture differs from the last in a moving band, as a busy desktop does.
void X264Slices(benchmark::State& state) {
    run_x264(state, [](AVFrame& frame, std::int64_t pts) {
        const int band = static_cast<int>(pts % 20) * 54;
        for (int y = band; y < band + 54; ++y)
            for (int x = 0; x < 1920; x += 16) frame.data[0][y * frame.linesize[0] + x] ^= 0x55;
        return std::chrono::milliseconds(0);
    });
}
BENCHMARK(X264Slices)->Apply(thread_args);

// A still desktop where one 300 × 200 box changes 150 ms after the last picture (the latency
// bench's still scene): the time x264 alone needs for a picture that is almost all unchanged.
void X264StillAfterIdle(benchmark::State& state) {
    run_x264(state, [](AVFrame& frame, std::int64_t pts) {
        const std::uint32_t n = mix(static_cast<std::uint32_t>(pts) + 1);
        const int left = 600 + static_cast<int>(n % 1020), top = 100 + static_cast<int>((n >> 12) % 780);
        for (int y = top; y < top + 200; ++y)
            std::fill_n(frame.data[0] + y * frame.linesize[0] + left, 300, static_cast<std::uint8_t>(n >> 24));
        return std::chrono::milliseconds(150);
    });
}
BENCHMARK(X264StillAfterIdle)->Arg(1)->Arg(4)->Arg(6)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void ConvertOneThread1080(benchmark::State& state) {
    Desktop desktop(1920, 1080);
    auto compositor = CpuCompositor::create(1920, 1080);
    if (!compositor) {
        state.SkipWithError("no compositor");
        return;
    }
    const Picture& picture = (*compositor)->picture();
    const BgrxImage image{desktop.bytes.data(), 1920, 1080, 1920 * 4};
    const auto path = state.range(0) == 0 ? ConversionPath::Sse2 : ConversionPath::Best;
    for (auto _ : state) {
        convert_box(image, BoxFactor::One, picture, 0, 1080, 0, 1920, path);
        benchmark::ClobberMemory();
    }
    state.counters["avx2"] = path == ConversionPath::Best && conversion_has_avx2();
}
BENCHMARK(ConvertOneThread1080)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void MemcpyDesktop1080(benchmark::State& state) {
    Desktop desktop(1920, 1080);
    std::vector<std::uint8_t> copy(desktop.bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), desktop.bytes.data(), copy.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(MemcpyDesktop1080)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The host's own composition of `desktop` and its x264 with `threads` (0: the host's choice),
// the first picture encoded; nothing, and the benchmark skipped, when either does not open.
struct HostPipeline {
    std::unique_ptr<CpuCompositor> compositor;
    std::unique_ptr<Encoder> encoder;
};
std::optional<HostPipeline> open_host_pipeline(benchmark::State& state, Desktop& desktop, unsigned threads) {
    auto compositor = CpuCompositor::create(1920, 1080);
    if (!compositor || !(*compositor)->compose(desktop.pixels(), {})) {
        state.SkipWithError("no compositor");
        return std::nullopt;
    }
    auto encoder = open_x264_encoder((*compositor)->frame_target(), EncoderConfig{1920, 1080, 60, 40000, 1}, threads);
    if (!encoder || !(*encoder)->encode(true)) {
        state.SkipWithError("x264 did not open");
        return std::nullopt;
    }
    return HostPipeline{std::move(*compositor), std::move(*encoder)};
}

void HostFrame1080(benchmark::State& state) {
    const std::uint64_t per_mille = static_cast<std::uint64_t>(state.range(0));
    Desktop desktop(1920, 1080);
    const unsigned threads = static_cast<unsigned>(state.range(1));
    const bool hints = state.range(2) != 0;
    auto pipeline = open_host_pipeline(state, desktop, threads);
    if (!pipeline) return;
    // A box of the asked share of the screen (16:9), moving and repainted every frame (999: all
    // but a row and a column, a new picture each frame); the full screen scrolls by one row.
    const std::uint32_t box_w = static_cast<std::uint32_t>(1920 * std::sqrt(per_mille / 1000.0));
    const std::uint32_t box_h = static_cast<std::uint32_t>(1080 * std::sqrt(per_mille / 1000.0));
    std::uint32_t frame = 0;
    for (auto _ : state) {
        ++frame;
        ImageRect change{0, 0, 1920, 1080};
        if (per_mille >= 1000) {
            std::memmove(desktop.bytes.data(), desktop.bytes.data() + 1920 * 4, (desktop.bytes.size() - 1920 * 4));
        } else {
            const std::uint32_t n = mix(frame);
            change.left = n % (1920 - box_w);
            change.top = (n >> 12) % (1080 - box_h);
            change.right = change.left + box_w;
            change.bottom = change.top + box_h;
            for (std::uint32_t y = change.top; y < change.bottom; ++y) {
                std::uint8_t* row = desktop.bytes.data() + (std::size_t{y} * 1920 + change.left) * 4;
                for (std::uint32_t x = 0; x < box_w * 4; ++x)
                    row[x] = static_cast<std::uint8_t>(row[x] + 37 + (x >> 6));
            }
        }
        if (!pipeline->compositor->compose_changed(desktop.pixels(), {}, std::span(&change, 1))) {
            state.SkipWithError("compose failed");
            break;
        }
        // Without hints: the same composition, told to x264 as a change of the whole picture.
        if (!hints) const_cast<Picture&>(pipeline->compositor->picture()).changes.whole = true;
        if (!pipeline->encoder->encode(false)) state.SkipWithError("encode failed");
    }
    state.counters["x264_threads"] = threads != 0 ? threads : x264_threads(process_usable_cpus());
}
// The latency bench's still scene in the host's own composition and encoder: a 300 × 200 box
// changes 150 ms after the last picture, with the argument's x264 threads (0: the host's
// choice); the wall time of the composition and the encoding of that picture, median and p90,
// to tell how much of the scene's change-to-frame tail is the pipeline waking from idle.
void HostFrameAfterIdle1080(benchmark::State& state) {
    Desktop desktop(1920, 1080);
    const unsigned threads = static_cast<unsigned>(state.range(0));
    auto pipeline = open_host_pipeline(state, desktop, threads);
    if (!pipeline) return;
    std::vector<double> times;
    std::uint32_t frame = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const std::uint32_t n = mix(++frame);
        const std::uint32_t left = 600 + n % 1020, top = 100 + (n >> 12) % 780;
        const ImageRect box{left, top, left + 300, top + 200};
        for (std::uint32_t y = box.top; y < box.bottom; ++y) {
            std::uint8_t* row = desktop.bytes.data() + (std::size_t{y} * 1920 + box.left) * 4;
            std::fill_n(row, 300 * 4, static_cast<std::uint8_t>(n >> 24));
        }
        const auto start = std::chrono::steady_clock::now();
        if (!pipeline->compositor->compose_changed(desktop.pixels(), {}, std::span(&box, 1)) ||
            !pipeline->encoder->encode(false)) {
            state.SkipWithError("compose or encode failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
    }
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    const auto at = [&](double p) { return times[static_cast<std::size_t>(p * (times.size() - 1) + 0.5)]; };
    state.counters["median_ms"] = at(0.5);
    state.counters["p90_ms"] = at(0.9);
    state.counters["x264_threads"] = threads != 0 ? threads : x264_threads(process_usable_cpus());
}
BENCHMARK(HostFrameAfterIdle1080)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// Per mille changed (1000: the whole screen scrolls) × x264's threads (0: the host's own choice from the usable CPUs) × with
// the macroblock hints (1) or without (0).
BENCHMARK(HostFrame1080)
    ->ArgsProduct({{10, 100, 999, 1000}, {0, 1, 2, 4}, {1, 0}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

}  // namespace veilcast
