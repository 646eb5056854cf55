// The video send path on loopback, with a 40 Mbit/s 60 fps frame (83 333 bytes: 70 fragments and
// 7 parity datagrams):
// - MediaPacedFrame: at the stream's pacing rate (10 × 40 Mbit/s), the time from the first to
//   the last datagram as the kernel received them, against the ideal schedule of the pacing rule;
// - MediaFrameThroughput: with pacing effectively off, datagrams per second of send_frame
//   against bare sendto of the same sizes in the same iterations, and sealing alone (the cost
//   that bare sendto does not pay).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "net/send_path.hpp"

namespace veilcast {

namespace {

// Times how one large video frame leaves as UDP datagrams over loopback, once paced and once
// unpaced. Both benchmarks build a Sender, whose endpoint first points at a Receiver with its own
// thread. The paced run takes its time from that thread's kernel timestamps; the unpaced run
// redirects the endpoint to a PassiveSink and times the sending calls themselves. datagram_sizes
// tells both how many datagrams a frame must produce, and a run with a missing one stops with an
// error.
constexpr std::size_t kFrameBytes = 40'000'000 / 8 / 60;  // 83 333
// In bits per second. The frame's 666 664 bits take about 1.67 ms at this rate, a tenth of the
// 16.7 ms between frames.
constexpr std::uint64_t kStreamPacingRate = 400'000'000;  // 40 000 kbit/s × 10 000
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::int64_t nanoseconds(Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// A loopback receiver on its own thread: counts datagrams and keeps each one's kernel receive
// time (SO_TIMESTAMPNS), which on loopback is the moment the sender's sendto ran.
class Receiver {
public:
    // Binds to port 0 so that the kernel picks a free port, then reads it back for address(). The
    // thread starts last, once the socket options are set.
    Receiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        const int on = 1;
        // Linux caps this request at net.core.rmem_max.
        const int buffer = 8 * 1024 * 1024;
        // The 100 ms timeout lets run() look at stop_ even when no datagram arrives.
        const timeval timeout{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        thread_ = std::thread([this] { run(); });
    }
    // The join can take up to one receive timeout. The descriptor is closed only after it, since
    // the thread uses it until then.
    ~Receiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    SocketAddress address() const {
        SocketAddress address;
        address.ip = IpAddress::v4(127, 0, 0, 1);
        address.port = port_;
        return address;
    }
    // The acquire pairs with the release in run(): a caller that sees a count of n can read the
    // stamps of datagrams up to n - 1.
    std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
    // Valid only for an index below count() and among the latest 65 536, because datagram 65 536
    // overwrites slot 0. The paced run sends 154 000 datagrams and so wraps, but it reads a
    // frame's stamps before sending the next.
    std::int64_t stamp(std::uint64_t index) const { return stamps_[index % kRing]; }
    // Returns false after two seconds, which is how a lost datagram shows: the count then never
    // reaches the target. The polling does not enter the paced result, which comes from the
    // stamps.
    bool wait_for(std::uint64_t target) const {
        const Instant deadline = now() + std::chrono::seconds(2);
        while (count() < target) {
            if (now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    void run() {
        std::uint8_t data[2048];
        alignas(cmsghdr) char control[256];
        while (!stop_) {
            iovec vector{data, sizeof data};
            // Rebuilt for every call, because recvmsg overwrites the control length with what it
            // actually filled in.
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // Timeouts end up here too and lead back to the check of stop_.
            if (::recvmsg(fd_, &message, 0) < 0) continue;
            std::int64_t at = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    at = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                }
            }
            // Relaxed is enough, as this thread is the only writer of the count.
            const std::uint64_t index = count_.load(std::memory_order_relaxed);
            stamps_[index % kRing] = at;
            // Published after the stamp is stored; the other order would let a reader see the new
            // count with an old stamp.
            count_.store(index + 1, std::memory_order_release);
        }
    }

    static constexpr std::size_t kRing = 1 << 16;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::int64_t> stamps_ = std::vector<std::int64_t>(kRing);
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The sizes on the wire of the frame's datagrams, in sending order.
std::vector<std::size_t> datagram_sizes(std::size_t frame_bytes) {
    std::vector<std::size_t> sizes;
    const std::size_t n = fragment_count(frame_bytes);
    for (std::size_t i = 0; i < n; ++i) {
        // Every fragment but the last has a full payload; the last of 70 carries the frame's bytes
        // beyond 69 full ones.
        sizes.push_back(kVideoHeaderSize + std::min(kMaxFragmentPayload, frame_bytes - i * kMaxFragmentPayload) +
                        kSealOverhead);
    }
    // Parity datagrams follow all the fragments and share one size, whatever the length of the
    // last fragment.
    for (std::size_t g = 0; g < parity_group_count(n); ++g) sizes.push_back(kFecSize + kSealOverhead);
    return sizes;
}

// The pacing rule's earliest time for the last datagram: it leaves after the wait that follows
// the last multiple of 8 datagrams before it, once those bits had time to leave at `rate`.
double ideal_last_ns(const std::vector<std::size_t>& sizes, std::uint64_t rate) {
    // For 77 datagrams this is 76 / 8 × 8 = 72, so the 70 fragments and the first 2 parity
    // datagrams count. The - 1 leaves out a wait that would come after the last datagram: 72
    // datagrams give 64. The list must not be empty.
    const std::size_t last_wait = ((sizes.size() - 1) / kPacingCheckEvery) * kPacingCheckEvery;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < last_wait; ++i) bits += sizes[i] * 8;
    // In nanoseconds: 700 000 bits at 400 000 000 bit/s give 1 750 000.
    return static_cast<double>(bits) * 1e9 / static_cast<double>(rate);
}

// The receiver is declared first, so its port is known when the constructor body fills in the
// peer, and it outlives the endpoint on destruction.
struct Sender {
    Receiver receiver;
    std::unique_ptr<Endpoint> endpoint;
    Bytes frame = Bytes(kFrameBytes);

    Sender() {
        auto socket = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0, 0, 0});
        endpoint = std::make_unique<Endpoint>(std::move(socket).value());
        // The peer's address and cipher are written under its lock, as in the throughput run
        // below.
        MutexLock lock(endpoint->peer_lock());
        endpoint->peer().address = receiver.address();
        endpoint->peer().cipher = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix).value();
        // The cast keeps the low 8 bits of the shifted product: byte 0 is 0, byte 1 is 187, and
        // the content is the same in every run.
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    }
};

void MediaPacedFrame(benchmark::State& state) {
    Sender sender;
    sender.endpoint->pacing_rate = kStreamPacingRate;
    const auto sizes = datagram_sizes(kFrameBytes);
    const double ideal = ideal_last_ns(sizes, kStreamPacingRate);
    double total = 0;
    double worst = 0;
    std::uint32_t frame_number = 0;
    for (auto _ : state) {
        // Taken before sending, so it is the index of this frame's first datagram. That holds
        // because the previous iteration waited for all of its own.
        const std::uint64_t before = sender.receiver.count();
        send_frame(*sender.endpoint, frame_number++, false, sender.frame);
        if (!sender.receiver.wait_for(before + sizes.size())) {
            state.SkipWithError("datagrams lost on loopback");
            break;
        }
        // Covers the 76 gaps between 77 arrivals, without the time before the first datagram or
        // the receiving thread's delay in reading them.
        const double spread =
            static_cast<double>(sender.receiver.stamp(before + sizes.size() - 1) - sender.receiver.stamp(before));
        state.SetIterationTime(spread / 1e9);
        total += spread;
        worst = std::max(worst, spread);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["datagrams"] = static_cast<double>(sizes.size());
    state.counters["ideal_us"] = ideal / 1e3;
    state.counters["first_to_last_us"] = total / iterations / 1e3;
    state.counters["worst_us"] = worst / 1e3;
    // 1 means the average frame kept exactly to the pacing rule's schedule; 1.5 means it took half
    // as long again.
    state.counters["over_ideal"] = total / iterations / ideal;
}
BENCHMARK(MediaPacedFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A socket nobody reads while a measurement runs, drained between measurements: the sender's
// cost is then free of the receiving thread's wake-ups, for send_frame and bare sendto alike.
class PassiveSink {
public:
    // Has no thread: datagrams stay in the kernel's queue until drain(), so the buffer must hold a
    // whole frame's worth.
    PassiveSink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int buffer = 8 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
        socklen_t length = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    }
    ~PassiveSink() { ::close(fd_); }
    const sockaddr_in& raw_address() const { return address_; }
    SocketAddress address() const { return SocketAddress{IpAddress::v4(127, 0, 0, 1), ntohs(address_.sin_port), 0, 0}; }
    // Counts what is queued at this moment and stops at the first failed read, normally the empty
    // queue. It does not wait for late arrivals. A datagram longer than the buffer would be cut
    // but still count once.
    std::size_t drain() const {
        std::uint8_t data[2048];
        std::size_t count = 0;
        while (::recv(fd_, data, sizeof data, MSG_DONTWAIT) >= 0) ++count;
        return count;
    }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

void MediaFrameThroughput(benchmark::State& state) {
    Sender sender;
    PassiveSink sink;
    {
        // From here on frames go to the sink, and the Sender's own receiver gets nothing.
        MutexLock lock(sender.endpoint->peer_lock());
        sender.endpoint->peer().address = sink.address();
    }
    sender.endpoint->pacing_rate = std::numeric_limits<std::uint64_t>::max();
    const auto sizes = datagram_sizes(kFrameBytes);
    // Filled before the loop so that the timed part of the bare sends holds no allocation.
    std::vector<Bytes> bare;
    for (std::size_t size : sizes) bare.emplace_back(size, 0xA5);
    // Borrowed from the endpoint, which keeps ownership; both ways of sending thus go through the
    // same socket.
    const int fd = static_cast<int>(sender.endpoint->socket().native_handle());
    // A separate cipher leaves the endpoint's own untouched. What it seals is overwritten on the
    // next call and never sent.
    auto seal_only = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix).value();
    std::array<std::uint8_t, kDatagramBufferSize> sealed;

    std::int64_t frame_ns = 0;
    std::int64_t bare_ns = 0;
    std::int64_t seal_ns = 0;
    std::uint32_t frame_number = 0;
    for (auto _ : state) {
        const Instant frame_start = now();
        send_frame(*sender.endpoint, frame_number++, false, sender.frame);
        const std::int64_t took = nanoseconds(now() - frame_start);
        frame_ns += took;
        // Outside the timed part. It also empties the queue, so the bare sends start from the same
        // state and their count stands alone.
        const std::size_t frame_received = sink.drain();

        const Instant bare_start = now();
        for (const Bytes& datagram : bare) {
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sink.raw_address()),
                     sizeof(sockaddr_in));
        }
        bare_ns += nanoseconds(now() - bare_start);
        const std::size_t bare_received = sink.drain();
        // The three rates below divide one assumed datagram count, so an iteration with a loss
        // would falsify them.
        if (frame_received != sizes.size() || bare_received != sizes.size()) {
            state.SkipWithError("datagrams lost on loopback");
            break;
        }

        const Instant seal_start = now();
        // Subtracting the overhead gives the plaintext length, header included, so each seal
        // handles as many bytes as the matching datagram in send_frame. The bytes come from the
        // frame's start each time.
        for (std::size_t size : sizes) {
            benchmark::DoNotOptimize(
                seal_only.seal(kTypeVideo, ByteView(sender.frame.data(), size - kSealOverhead), sealed));
        }
        seal_ns += nanoseconds(now() - seal_start);
        // The reported time is that of send_frame alone; the bare sends and the sealing appear
        // only in the counters.
        state.SetIterationTime(static_cast<double>(took) / 1e9);
    }
    // 77 datagrams × 5000 iterations = 385 000 in a full run.
    const double datagrams = static_cast<double>(sizes.size()) * static_cast<double>(state.iterations());
    const double frame_rate = datagrams / (static_cast<double>(frame_ns) / 1e9);
    const double bare_rate = datagrams / (static_cast<double>(bare_ns) / 1e9);
    state.counters["send_frame_dgram_per_s"] = frame_rate;
    state.counters["bare_sendto_dgram_per_s"] = bare_rate;
    state.counters["seal_only_dgram_per_s"] = datagrams / (static_cast<double>(seal_ns) / 1e9);
    // Below 1 when send_frame is slower than bare sendto: 0.8 means it reaches 80% of the bare
    // rate.
    state.counters["ratio"] = frame_rate / bare_rate;
}
BENCHMARK(MediaFrameThroughput)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

}  // namespace veilcast
