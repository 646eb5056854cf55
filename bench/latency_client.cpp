// The end-to-end latency bench's painter and headset (Linux): paints one scene at 60 Hz on the
// root window of $DISPLAY, or with --wayland as a Wayland client filling the output of
// $WAYLAND_DISPLAY, marks each change with its number in a row of 16 blocks at the top-left
// corner (white = 1, black = 0, 32 × 32 pixels each; bench/latency_painter.hpp), and, when given
// a host, receives the stream as a headset does, stamps each complete frame as it arrives,
// decodes it on another thread and reads the number back. A change's latency is the time from
// the moment the display server had it to the arrival of the first complete frame showing it
// (or a later change).
//
//   veilcast_latency_client --scene static|scroll|full --seconds N [--wayland]
//                           [--host IP:PORT --store FILE]
//     static: a still desktop with a sudden change every 150 ms (a 300 × 200 box);
//     scroll: the whole desktop scrolls by 4 pixels each frame; full: a new full screen each frame.
// Without --host it only paints (for the reference encoder on the same display).
// Prints the frame rate received and the median, p90 and maximum latency in ms.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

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
#include "latency_painter.hpp"
#include "net/datagram_sink.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"

namespace veilcast {
namespace {

using bench::kMarkBits;
using bench::kMarkBlock;

double ms_since(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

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
    // Counts frames that gave no picture: the decoder did not open, refused the packet or had
    // nothing to return. The decoding thread writes it, so read it after finish().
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
    // Declared last because the constructor starts the thread at once, and run() uses the mutex,
    // the condition variable, the queue and done_, which must exist by then.
    std::thread thread_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Picks the nearest rank without interpolating: for ten values, 0.9 gives 0.9 × 9 + 0.5 = 8.6,
    // so index 8, the ninth smallest. An empty list has returned 0 before size() - 1 could wrap.
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

int run(int argc, char** argv) {
    std::string scene = "static", host_text, store;
    double seconds = 10;
    bool wayland = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--wayland") {
            wayland = true;
            continue;
        }
        if (value && arg == "--scene")
            scene = value;
        else if (value && arg == "--seconds")
            seconds = std::atof(value);
        else if (value && arg == "--host")
            host_text = value;
        else if (value && arg == "--store")
            store = value;
        else {
            std::fprintf(stderr,
                         "usage: veilcast_latency_client --scene S --seconds N [--wayland] "
                         "[--host IP:PORT --store FILE]\n");
            return 2;
        }
        ++i;
    }
    const auto owned_painter =
        wayland ? bench::make_wayland_painter(scene, seconds) : bench::make_x11_painter(scene, seconds);
    bench::LatencyPainter& painter = *owned_painter;
    if (!painter.open()) {
        std::fprintf(stderr, "latency client: cannot open the %s display\n", wayland ? "Wayland" : "X");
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
    const std::vector<std::optional<Instant>> shown = painter.shown();
    std::vector<double> latencies, to_shown, from_shown;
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
        if (n <= shown.size() && shown[n - 1]) {
            to_shown.push_back(ms_since(changes[n - 1], *shown[n - 1]));
            from_shown.push_back(ms_since(*shown[n - 1], marks[next_frame].first));
        }
    }
    const double fps = static_cast<double>(frames_while_painting) / seconds;
    std::printf(
        "%s: %zu changes, %zu frames decoded, %llu changes never shown; %.1f frames/s received "
        "(at most 60: %s)\n",
        scene.c_str(), changes.size(), marks.size(), static_cast<unsigned long long>(unseen), fps,
        fps <= 60.5 ? "met" : "MISSED");
    std::printf("%s: change to complete frame: median %.2f ms, p90 %.2f ms, max %.2f ms\n", scene.c_str(),
                percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0));
    if (!to_shown.empty()) {
        // The compositor's share (its output frame) and the rest, the host's and the network's.
        std::printf("%s: change to shown by the compositor: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu changes)\n",
                    scene.c_str(), percentile(to_shown, 0.5), percentile(to_shown, 0.9), percentile(to_shown, 1.0),
                    to_shown.size());
        std::printf("%s: shown to complete frame: median %.2f ms, p90 %.2f ms, max %.2f ms\n", scene.c_str(),
                    percentile(from_shown, 0.5), percentile(from_shown, 0.9), percentile(from_shown, 1.0));
    }
    std::printf("frames %llu\n", static_cast<unsigned long long>(frames_while_painting));
    return 0;
}

}  // namespace
}  // namespace veilcast

int main(int argc, char** argv) { return veilcast::run(argc, argv); }
