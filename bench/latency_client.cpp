// The end-to-end latency bench's painter and headset (Linux): paints one scene on the root
// window of $DISPLAY at 60 Hz, marks each change with its number in a row of 16 blocks at the
// top-left corner (white = 1, black = 0, 32 × 32 pixels each), and, when given a host, receives
// the stream as a headset does, stamps each complete frame as it arrives, decodes it on another
// thread and reads the number back. A change's latency is the time from the moment the X server
// had drawn it to the arrival of the first complete frame showing it (or a later change).
//
//   veilcast_latency_client --scene static|scroll|full --seconds N [--host IP:PORT --store FILE]
//     static: a still desktop with a sudden change every 150 ms (a 300 × 200 box);
//     scroll: the whole desktop scrolls by 4 pixels each frame; full: a new full screen each frame.
// Without --host it only paints (for the reference encoder on the same display).
// Prints the frame rate received and the median, p90 and maximum latency in ms.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "net/datagram_sink.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"

namespace veilcast {
namespace {

constexpr int kMarkBits = 16;
constexpr int kMarkBlock = 32;

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

double ms_since(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// ---- The painter ----------------------------------------------------------------------------

class Painter {
public:
    Painter(std::string scene, double seconds) : scene_(std::move(scene)), seconds_(seconds) {}

    bool open() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return false;
        s_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        width_ = s_->width_in_pixels;
        height_ = s_->height_in_pixels;
        gc_ = xcb_generate_id(c_);
        const std::uint32_t no_exposures = 0;
        xcb_create_gc(c_, gc_, s_->root, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
        // Two full-screen textures, twice as wide as the screen for the scrolling.
        textures_[0] = texture(2 * width_, height_, 1);
        textures_[1] = texture(2 * width_, height_, 9);
        xcb_copy_area(c_, textures_[0], s_->root, gc_, 0, 0, 0, 0, width_, height_);
        mark(0);
        sync();
        return true;
    }

    ~Painter() {
        if (c_) xcb_disconnect(c_);
    }

    // Paints until the time is over or `stop` is set; change n's instant is changes()[n - 1].
    void run(const std::atomic<bool>& stop) {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long period = 1000000000L / 60;
        const Instant end = now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds_));
        for (std::uint32_t tick = 1; now() < end && !stop; ++tick) {
            bool changed = true;
            if (scene_ == "static") {
                changed = tick % 9 == 0;
                if (changed) {
                    const std::uint32_t n = mix(tick);
                    const std::uint32_t colour = n & 0xFFFFFF;
                    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
                    const xcb_rectangle_t box{static_cast<std::int16_t>(600 + n % (width_ - 900)),
                                              static_cast<std::int16_t>(100 + (n >> 12) % (height_ - 300)), 300, 200};
                    xcb_poly_fill_rectangle(c_, s_->root, gc_, 1, &box);
                }
            } else if (scene_ == "scroll") {
                const std::uint32_t offset = (tick * 4) % width_;
                xcb_copy_area(c_, textures_[0], s_->root, gc_, static_cast<std::int16_t>(offset), 0, 0, 0, width_,
                              height_);
            } else {
                const std::uint32_t offset = (tick * 37) % width_;
                xcb_copy_area(c_, textures_[tick % 2], s_->root, gc_, static_cast<std::int16_t>(offset), 0, 0, 0,
                              width_, height_);
            }
            if (changed) {
                mark(static_cast<std::uint32_t>(changes_.size() + 1));
                sync();
                std::lock_guard lock(mutex_);
                changes_.push_back(now());
            }
            next.tv_nsec += period;
            while (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    std::vector<Instant> changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    xcb_pixmap_t texture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, s_->root_depth, pixmap, s_->root, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h));
        const std::uint32_t rows = 16;
        std::vector<std::uint32_t> strip(std::size_t{w} * rows);
        for (std::uint32_t y0 = 0; y0 < h; y0 += rows) {
            const std::uint32_t n = std::min(rows, h - y0);
            for (std::uint32_t y = 0; y < n; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    const std::uint32_t yy = y0 + y;
                    // A gradient with lines of text: glyphs of 4 × 8 pixels in 6-pixel cells,
                    // each character's bitmap from its code.
                    std::uint32_t pixel = ((150 + x % 100) << 16) | ((160 + yy % 90) << 8) | (200 - (x + yy) % 120);
                    const std::uint32_t line = yy / 18, row = yy % 18, column = x % 6;
                    const std::uint32_t character = mix(x / 6 + line * 977 + seed) % 64;
                    if (row >= 5 && row < 13 && column < 4 && character > 12 &&
                        (mix(character) >> (column + 4 * (row - 5))) & 1)
                        pixel = 0x202020;
                    strip[std::size_t{y} * w + x] = pixel;
                }
            }
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y0), 0, s_->root_depth, n * w * 4,
                          reinterpret_cast<const std::uint8_t*>(strip.data()));
        }
        return pixmap;
    }

    void mark(std::uint32_t number) {
        for (int bit = 0; bit < kMarkBits; ++bit) {
            const std::uint32_t colour = (number >> bit) & 1 ? 0xFFFFFF : 0x000000;
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t block{static_cast<std::int16_t>(bit * kMarkBlock), 0, kMarkBlock, kMarkBlock};
            xcb_poly_fill_rectangle(c_, s_->root, gc_, 1, &block);
        }
    }

    // Returns once the server has drawn everything asked so far.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    std::string scene_;
    double seconds_;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* s_ = nullptr;
    std::uint32_t width_ = 0, height_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_pixmap_t textures_[2]{};
    std::mutex mutex_;
    std::vector<Instant> changes_;
};

// ---- The headset ----------------------------------------------------------------------------

struct Arrival {
    Instant at;
    std::vector<std::uint8_t> frame;
};

// Decodes the frames in arrival order and reads each one's change number.
class Reader {
public:
    Reader() : thread_([this] { run(); }) {}
    ~Reader() { finish(); }
    // Decodes what is queued and stops.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void push(Arrival arrival) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(arrival));
        }
        wake_.notify_all();
    }
    // (arrival, number) of every decoded frame, after finish().
    std::vector<std::pair<Instant, std::uint32_t>> marks;
    std::uint64_t undecoded = 0;

private:
    void run() {
        const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* decoder = avcodec_alloc_context3(h264);
        decoder->thread_count = 1;
        decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
        AVPacket* packet = av_packet_alloc();
        AVFrame* picture = av_frame_alloc();
        const bool opened = avcodec_open2(decoder, h264, nullptr) >= 0;
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty()) break;
            Arrival arrival = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            packet->data = arrival.frame.data();
            packet->size = static_cast<int>(arrival.frame.size());
            if (!opened || avcodec_send_packet(decoder, packet) < 0 || avcodec_receive_frame(decoder, picture) < 0) {
                ++undecoded;
                continue;
            }
            std::uint32_t number = 0;
            for (int bit = 0; bit < kMarkBits; ++bit) {
                int sum = 0;
                for (int y = 12; y < 20; ++y)
                    for (int x = 12; x < 20; ++x)
                        sum += picture->data[0][y * picture->linesize[0] + bit * kMarkBlock + x];
                if (sum / 64 > 128) number |= 1u << bit;
            }
            marks.emplace_back(arrival.at, number);
            av_frame_unref(picture);
        }
        av_frame_free(&picture);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Arrival> queue_;
    bool done_ = false;
    std::thread thread_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

int run(int argc, char** argv) {
    std::string scene = "static", host_text, store;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--scene")
            scene = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--host")
            host_text = argv[i + 1];
        else if (arg == "--store")
            store = argv[i + 1];
        else {
            std::fprintf(stderr,
                         "usage: veilcast_latency_client --scene S --seconds N [--host IP:PORT --store FILE]\n");
            return 2;
        }
    }
    Painter painter(scene, seconds);
    if (!painter.open()) {
        std::fprintf(stderr, "latency client: cannot open the X display\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    if (host_text.empty()) {
        painter.run(stop);
        return 0;
    }

    auto host = parse_socket_address(host_text);
    auto pairing = read_pairing_file(store);
    if (!host || !pairing) {
        std::fprintf(stderr, "latency client: %s\n", (!host ? host.error() : pairing.error()).message.c_str());
        return 1;
    }
    auto socket = open_client_socket(*host);
    if (!socket) return 1;
    auto connection = connect_to_host(*socket, *host, *pairing, [](std::string_view) {});
    if (!connection) {
        std::fprintf(stderr, "latency client: %s\n", connection.error().message.c_str());
        return 1;
    }
    ClientStream stream(
        std::move(*connection), 1u << 30,
        ClientStream::Limits{std::chrono::seconds(static_cast<int>(seconds) + 30), std::chrono::seconds(3)});
    SocketSink sink(*socket);

    // The stream first settles (key frame, first pictures), then the painter starts.
    std::optional<Instant> paint_started;
    std::thread paint;
    std::uint64_t frames_while_painting = 0;
    std::vector<std::pair<Instant, std::uint32_t>> marks;
    {
        Reader reader;
        std::array<std::uint8_t, kDatagramBufferSize> buffer{};
        const Instant settle = now() + std::chrono::seconds(1);
        std::optional<Instant> paint_end;
        while (!stream.finished(now())) {
            if (!paint_started && now() >= settle) {
                paint_started = now();
                paint = std::thread([&] { painter.run(stop); });
            }
            if (paint_started && !paint_end && now() - *paint_started > std::chrono::duration<double>(seconds))
                paint_end = now();
            if (paint_end && now() - *paint_end > std::chrono::milliseconds(300)) break;
            stream.send_due(sink, *host, now());
            const auto received = socket->receive(buffer);
            if (!received || received->from.ip != host->ip || received->from.port != host->port) continue;
            const Instant at = now();
            const auto handled = stream.on_datagram(ByteView(buffer.data(), received->length), at);
            if (!handled.frame) continue;
            if (paint_started && !paint_end) ++frames_while_painting;
            reader.push(Arrival{at, std::vector<std::uint8_t>(handled.frame->begin(), handled.frame->end())});
        }
        stop = true;
        if (paint.joinable()) paint.join();
        stream.send_bye(sink, *host);
        reader.finish();
        marks = std::move(reader.marks);
    }

    const std::vector<Instant> changes = painter.changes();
    std::vector<double> latencies;
    std::size_t next_frame = 0;
    std::uint64_t unseen = 0;
    for (std::size_t n = 1; n <= changes.size(); ++n) {
        while (next_frame < marks.size() && (marks[next_frame].second < n || marks[next_frame].first < changes[n - 1]))
            ++next_frame;
        if (next_frame == marks.size()) {
            ++unseen;
            continue;
        }
        latencies.push_back(ms_since(changes[n - 1], marks[next_frame].first));
    }
    const double fps = static_cast<double>(frames_while_painting) / seconds;
    std::printf(
        "%s: %zu changes, %zu frames decoded, %llu changes never shown; %.1f frames/s received "
        "(at most 60: %s)\n",
        scene.c_str(), changes.size(), marks.size(), static_cast<unsigned long long>(unseen), fps,
        fps <= 60.5 ? "met" : "MISSED");
    std::printf("%s: change to complete frame: median %.2f ms, p90 %.2f ms, max %.2f ms\n", scene.c_str(),
                percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0));
    std::printf("frames %llu\n", static_cast<unsigned long long>(frames_while_painting));
    return 0;
}

}  // namespace
}  // namespace veilcast

int main(int argc, char** argv) { return veilcast::run(argc, argv); }
