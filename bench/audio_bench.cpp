// Loopback audio:
// - Convert71: converting one second of 48 kHz 7.1 float input (in 10 ms packets) to 16-bit
//   stereo; core_percent is the share of one core that the conversion takes in real time.
// - SendPath71: the same second converted, cut into its 400 chunks, sealed and sent to a peer on
//   loopback: the audio thread's whole cost per second besides waiting.
// - PlayToDatagram: a private PulseAudio daemon with a null sink and the real audio thread; a
//   short burst is played into the sink, and the time from its write until the first datagram
//   that carries it arrives on loopback is measured over many bursts (write_to_datagram_*).
//   played_to_datagram_* subtracts what the playback stream still had queued before the burst's
//   first sample (the stream's own latency, as the server reports it); datagrams_per_s is the
//   rate at which the headset received AUDIO datagrams meanwhile.
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "net/send_path.hpp"
#include "peripherals/audio.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;

// The sending cipher and LoudnessWatcher's opener are both built from this key and the same nonce
// prefix. If the two sides differed, datagrams would fail to open and no burst would be heard.
constexpr std::array<std::uint8_t, 32> kKey = {9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPacketFrames = 480;  // the 10 ms packets of a shared-mode device

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The result of read_mix_format is dereferenced without a check, so the fields here have to remain
// a combination that it accepts.
MixInfo mix_71() {
    WaveFormat format;
    format.format_tag = kWaveFormatExtensible;
    format.channels = 8;
    format.sample_rate = kRate;
    // 8 channels × 4 bytes per float = 32 bytes per frame, the same 32 by which the benchmarks
    // below step through the input.
    format.block_align = 32;
    format.bits_per_sample = 32;
    // Eight bits are set, one for each of the eight channels.
    format.channel_mask = 0x63F;
    format.sub_format = kSubtypeIeeeFloat;
    return *read_mix_format(format);
}

// Fills 48000 × 8 × 4 = 1,536,000 bytes. The sine advances per sample rather than per frame, so
// neighbouring channels carry slightly different values, and its 0.8 peak stays within the ±1
// range of float audio.
Bytes one_second_71() {
    Bytes image(std::size_t{kRate} * 8 * 4);
    for (std::size_t i = 0; i < std::size_t{kRate} * 8; ++i) {
        const float v = 0.8f * static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
        store_u32le(image.data() + 4 * i, std::bit_cast<std::uint32_t>(v));
    }
    return image;
}

void Convert71(benchmark::State& state) {
    const MixInfo mix = mix_71();
    const Bytes input = one_second_71();
    std::vector<std::int16_t> out;
    // Room for 48000 stereo frames up front; clear() keeps the capacity, so the timed loop does
    // not measure vector growth.
    out.reserve(std::size_t{kRate} * 2);
    const Instant start = now();
    for (auto _ : state) {
        out.clear();
        // 48000 / 480 gives exactly 100 packets, with no partial packet at the end. A packet size
        // that does not divide the rate would read past the input on the last step.
        for (std::size_t frame = 0; frame < kRate; frame += kPacketFrames) {
            convert_to_stereo16(mix, ByteView(input.data() + frame * 32, kPacketFrames * 32), kPacketFrames, false,
                                out);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // One iteration handles one second of audio, so the seconds it takes are directly the share of
    // a core: 2 ms per iteration gives 0.002, reported as 0.2 percent.
    const double per_second = seconds(now() - start) / static_cast<double>(state.iterations());
    state.counters["core_percent"] = 100.0 * per_second;
}
BENCHMARK(Convert71)->Unit(benchmark::kMicrosecond);

void SendPath71(benchmark::State& state) {
    SocketAddress loopback;
    loopback.ip = IpAddress::v4(127, 0, 0, 1);
    auto receiver = UdpSocket::bind(loopback);
    auto sender = UdpSocket::bind(loopback);
    auto cipher = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
    if (!receiver || !sender || !cipher) {
        state.SkipWithError("no loopback socket");
        return;
    }
    Endpoint endpoint(std::move(sender).value());
    {
        // The address and the cipher are put in place under the peer lock, before the first chunk
        // is sent.
        MutexLock lock(endpoint.peer_lock());
        endpoint.peer().address = receiver->local_address().value();
        endpoint.peer().cipher = std::move(cipher).value();
    }
    // Nobody reads: the receiver's buffer fills and the kernel drops, as a slow headset would.
    const MixInfo mix = mix_71();
    const Bytes input = one_second_71();
    // Declared outside the loop, so it is not reset when an iteration starts with a new chunker.
    std::uint32_t sequence = 0;
    // Captures the endpoint by reference, so the sink must not outlive this function's endpoint.
    const ChunkSink send = [&endpoint](std::uint32_t number, std::uint32_t rate, std::span<const std::int16_t> current,
                                       std::span<const std::int16_t> redundant) {
        send_audio(endpoint, number, rate, current, redundant);
    };
    const Instant start = now();
    for (auto _ : state) {
        // A new chunker each time keeps leftover samples of one iteration out of the next. With
        // 400 chunks per second a chunk is 120 frames, so a 480-frame packet fills four.
        AudioChunker chunker(kRate);
        for (std::size_t frame = 0; frame < kRate; frame += kPacketFrames) {
            // Converts straight into the chunker's own sample buffer, which the drain below then
            // cuts up, so no intermediate vector is copied.
            convert_to_stereo16(mix, ByteView(input.data() + frame * 32, kPacketFrames * 32), kPacketFrames, false,
                                chunker.samples());
            chunker.drain(sequence, send);
        }
    }
    const double per_second = seconds(now() - start) / static_cast<double>(state.iterations());
    state.counters["core_percent"] = 100.0 * per_second;
}
BENCHMARK(SendPath71)->Unit(benchmark::kMillisecond);

// ---- Played sample to datagram ---------------------------------------------------------------

// A private PulseAudio daemon with a 48 kHz float stereo null sink, PULSE_SERVER set for the
// process; a record stream on the monitor keeps the idle null sink ticking at 2.5 ms (an idle
// null sink otherwise renders in two-second blocks, which no sound card does).
class BenchPulseServer {
public:
    // Starts the daemon, waits for its socket, points PULSE_SERVER at it and opens the keeper
    // stream, in that order because each step needs the one before. Any failure returns with ok_
    // still false, and the destructor cleans up whatever was started.
    BenchPulseServer() {
        // The process id in the name keeps two benchmark runs at the same time from sharing a
        // socket or a log.
        dir_ = std::filesystem::temp_directory_path() / ("veilcast-bench-pulse-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0700);
        const std::string socket = (dir_ / "pulse.sock").string();
        // auth-anonymous=1 lets clients connect without sharing the daemon's authentication
        // cookie.
        const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
        const std::string log = (dir_ / "pulseaudio.log").string();
        pid_ = ::fork();
        // The child sends its output to the log and moves its runtime and home directories into
        // dir_, apart from the user's own PulseAudio. -n skips the default startup script, so only
        // the two modules named here are requested. If exec fails, _exit ends the child without
        // running the parent's exit handlers.
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
            ::setenv("HOME", dir_.c_str(), 1);
            ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "-L", protocol.c_str(), "-L",
                     "module-null-sink sink_name=vsink rate=48000 channels=2 format=float32le", nullptr);
            ::_exit(127);
        }
        // Polls every 20 ms for at most 10 s. A timeout is not reported here; it shows when the
        // keeper stream cannot be opened.
        const Instant until = now() + 10s;
        while (pid_ > 0 && !answers(socket) && now() < until) std::this_thread::sleep_for(20ms);
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // 120 mono frames of 2 bytes, 240 bytes or 2.5 ms per fragment; this request is what sets
        // the pace of the null sink.
        attributes.fragsize = kRate / 400 * 2;
        keeper_ = pa_simple_new(nullptr, "veilcast-bench", PA_STREAM_RECORD, "vsink.monitor", "keeper", &spec, nullptr,
                                &attributes, nullptr);
        if (keeper_ == nullptr) return;
        std::array<std::uint8_t, 64> fragment{};
        // This read blocks until the monitor delivers, so ok_ also means that the sink is really
        // producing audio.
        if (pa_simple_read(keeper_, fragment.data(), fragment.size(), nullptr) < 0) return;
        ok_ = true;
        // Reads and discards until stop_ is set or a read fails. Without a reader the fragments
        // would pile up unread.
        keeper_thread_ = std::thread([this] {
            std::array<std::uint8_t, 64> buffer{};
            while (!stop_ && pa_simple_read(keeper_, buffer.data(), buffer.size(), nullptr) == 0) {}
        });
    }
    // The thread is joined before the stream it reads is freed, and the daemon is ended only after
    // that. While the sink ticks, a pending read returns within moments, so the join is short.
    ~BenchPulseServer() {
        stop_ = true;
        if (keeper_thread_.joinable()) keeper_thread_.join();
        if (keeper_ != nullptr) pa_simple_free(keeper_);
        ::unsetenv("PULSE_SERVER");
        // The check matters: kill with a pid of -1 would signal every process that this user may
        // signal. waitpid then reaps the daemon, so it has exited before its directory is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool ok() const { return ok_; }

private:
    // Tries a real connection, because a socket file can exist without anyone listening on it.
    // Each try uses and closes its own descriptor.
    static bool answers(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zero-initialised address supplies
        // the terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    pa_simple* keeper_ = nullptr;
    std::thread keeper_thread_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
};

// The headset on loopback: opens every datagram and notes when the first loud one arrives after
// it was armed.
class LoudnessWatcher {
public:
    explicit LoudnessWatcher(UdpSocket socket)
        : socket_(std::move(socket)), opener_(SessionCipher::create(kKey, kHostToHeadsetNoncePrefix).value()) {
        (void)socket_.set_receive_timeout_ms(20);
        // Started in the constructor's body, when all members are initialised, including those
        // declared after thread_.
        thread_ = std::thread([this] { run(); });
    }
    ~LoudnessWatcher() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t datagrams() const { return datagrams_.load(); }
    // heard_ is cleared before armed_ is set. In the other order a loud datagram arriving in
    // between would be recorded and then wiped, and wait() would time out.
    void arm() {
        heard_ = false;
        armed_ = true;
    }
    // Polls every 100 µs but returns the arrival time noted by run(), so the polling interval does
    // not add to the measured delay. Gives nullopt when nothing loud came within the limit.
    std::optional<Instant> wait(Duration limit) {
        const Instant until = now() + limit;
        while (!heard_.load()) {
            if (now() > until) return std::nullopt;
            std::this_thread::sleep_for(100us);
        }
        return at_;
    }

private:
    void run() {
        std::array<std::uint8_t, 1500> datagram{};
        std::array<std::uint8_t, 1500> plaintext{};
        while (!stop_) {
            const auto received = socket_.receive(datagram);
            // The 20 ms receive timeout also ends up here, which is how the loop gets to look at
            // stop_ while no datagrams come.
            if (!received) continue;
            // Taken before decrypting and scanning, so the watcher's own work is not counted as
            // latency.
            const Instant arrived = now();
            const auto opened = opener_.open(ByteView(datagram.data(), received->length), plaintext);
            // The fields read below need 12 bytes: a 16-bit length at offset 10 and samples from
            // offset 12.
            if (!opened || opened->length < 12) continue;
            ++datagrams_;
            // The length counts bytes and a sample has two, so 480 bytes are 240 samples, or 120
            // stereo frames.
            const std::size_t samples = load_u16le(plaintext.data() + 10) / 2;
            int peak = 0;
            for (std::size_t i = 0; i < samples; ++i) {
                // Widened to int before abs, so -32768 becomes 32768 instead of overflowing 16
                // bits.
                peak =
                    std::max(peak, std::abs(int{static_cast<std::int16_t>(load_u16le(plaintext.data() + 12 + 2 * i))}));
            }
            // The burst peaks at half of full scale, about 16384, well above 4000. Disarming makes
            // the first loud datagram count and the later ones of the same burst not.
            if (armed_ && peak > 4000) {
                at_ = arrived;
                armed_ = false;
                heard_ = true;
            }
        }
    }

    UdpSocket socket_;
    SessionCipher opener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> heard_{false};
    std::atomic<std::uint64_t> datagrams_{0};
    // Not atomic: run() writes it before setting heard_, and wait() reads it only after seeing
    // heard_ set.
    Instant at_{};
};

// Takes the value at the rounded rank p × (n - 1): for 60 values the median is index 30 (29.5 +
// 0.5) and p90 is index 53 (53.1 + 0.5, cut). The copy is sorted, so the caller's order stays; an
// empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void PlayToDatagram(benchmark::State& state) {
    // Declared first, so it is destroyed last, after the watcher; it also sets PULSE_SERVER before
    // the audio thread and the playback stream are started.
    BenchPulseServer server;
    if (!server.ok()) {
        state.SkipWithError("pulseaudio did not start");
        return;
    }
    SocketAddress loopback;
    loopback.ip = IpAddress::v4(127, 0, 0, 1);
    auto receiver = UdpSocket::bind(loopback);
    auto sender = UdpSocket::bind(loopback);
    auto cipher = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
    if (!receiver || !sender || !cipher) {
        state.SkipWithError("no loopback socket");
        return;
    }
    auto endpoint = std::make_shared<Endpoint>(std::move(sender).value());
    {
        MutexLock lock(endpoint->peer_lock());
        // Read before the receiver is moved into the watcher below.
        endpoint->peer().address = receiver->local_address().value();
        endpoint->peer().cipher = std::move(cipher).value();
    }
    LoudnessWatcher watcher(std::move(receiver).value());
    auto thread = start_audio_thread(endpoint, std::make_shared<std::atomic<bool>>(true));
    if (!thread) {
        state.SkipWithError("no audio thread");
        return;
    }

    // A low-latency playback stream that starts as soon as one burst is there. (Without
    // pre-buffering, a starved stream's read position runs ahead and later writes fall behind
    // it, unplayed.)
    constexpr std::size_t kBurstFrames = 240;
    // Rate, channels and sample format match the null sink, so the burst needs no resampling on
    // its way in.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = kRate / 100 * 8;  // 10 ms
    attributes.prebuf = kBurstFrames * 8;
    attributes.minreq = static_cast<std::uint32_t>(-1);
    pa_simple* playback = pa_simple_new(nullptr, "veilcast-bench", PA_STREAM_PLAYBACK, nullptr, "burst", &spec, nullptr,
                                        &attributes, nullptr);
    // Waits for ten datagrams, loud or not, so that the start of the capture is not measured.
    // After 10 s the measurement goes on regardless.
    const Instant warm = now() + 10s;
    while (watcher.datagrams() < 10 && now() < warm) std::this_thread::sleep_for(1ms);

    std::vector<float> burst(kBurstFrames * 2);
    for (std::size_t i = 0; i < kBurstFrames; ++i) {
        // A cosine starts at its peak, so the burst's very first sample is already loud; a sine
        // would start at zero and delay detection. At 1 kHz, 240 frames are five whole periods.
        burst[2 * i] = burst[2 * i + 1] =
            0.5f * static_cast<float>(std::cos(2 * 3.14159265358979 * 1000.0 * i / kRate));
    }
    std::vector<double> from_write;
    std::vector<double> from_play;
    const Instant measuring = now();
    const std::uint64_t datagrams_before = watcher.datagrams();
    for (auto _ : state) {
        if (playback == nullptr) break;
        std::this_thread::sleep_for(40ms);  // silence between bursts
        // Asked before the write, so it covers just what lies ahead of the burst's first sample.
        pa_usec_t queued = pa_simple_get_latency(playback, nullptr);
        // Armed before the write, or a fast datagram could slip past unnoticed.
        watcher.arm();
        const Instant written = now();
        if (pa_simple_write(playback, burst.data(), burst.size() * sizeof(float), nullptr) < 0) break;
        const auto heard = watcher.wait(1s);
        // A burst that is not heard adds no time and shows only as a bursts_heard below the
        // iteration count.
        if (!heard) continue;
        if (queued == static_cast<pa_usec_t>(-1)) queued = 0;
        const double delay = seconds(*heard - written) * 1e3;
        from_write.push_back(delay);
        // queued is in microseconds: a burst heard 12 ms after its write with 5000 µs queued
        // counts as 7 ms.
        from_play.push_back(delay - static_cast<double>(queued) / 1e3);
        // Only the delay is reported as the iteration's time, leaving out the 40 ms of silence.
        state.SetIterationTime(seconds(*heard - written));
    }
    const double datagram_rate =
        static_cast<double>(watcher.datagrams() - datagrams_before) / seconds(now() - measuring);
    if (playback != nullptr) pa_simple_free(playback);
    // The flag must be set before the join, which would otherwise wait for a thread not told to
    // end. Both come before the server's destructor takes the daemon away.
    endpoint->stop = true;
    thread->join();
    state.counters["bursts_heard"] = static_cast<double>(from_write.size());
    state.counters["datagrams_per_s"] = datagram_rate;
    state.counters["write_to_datagram_median_ms"] = percentile(from_write, 0.5);
    state.counters["write_to_datagram_p90_ms"] = percentile(from_write, 0.9);
    state.counters["write_to_datagram_max_ms"] = percentile(from_write, 1.0);
    state.counters["played_to_datagram_median_ms"] = percentile(from_play, 0.5);
}
// The count is fixed because the library would otherwise choose it from the reported delays, which
// leave out the pauses; 60 bursts already spend 2.4 s in silence.
BENCHMARK(PlayToDatagram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

}  // namespace veilcast
