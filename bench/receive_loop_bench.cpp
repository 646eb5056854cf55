// The receive loop's cost per datagram, with a session established on loopback by a HELLO
// handshake from a headset scripted here:
// - ValidReport: a 12-byte REPORT (counters only), opened and stored;
// - ForgedProtected: a protected datagram with a wrong tag, decrypted and refused;
// - PublicClear: a HELLO from a public address, refused by the source filter;
// - ReportWithPong: a 20-byte REPORT, answered with a sealed PONG sent on loopback;
// - ReceiveOneReport: the 12-byte REPORT through receive_one, the socket read included.
// The headset seals each batch of datagrams (and sends it, for receive_one) outside the timed
// part; only the loop's calls are timed. One iteration is a batch of 256 datagrams (the Time
// column); the counters give ns and datagrams per second, the share of one core at 2000
// datagrams per second (a busy headset) and, for reference, the headset's sealing time, all per
// datagram.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "net/control.hpp"
#include "net/devices.hpp"
#include "net/endpoint.hpp"
#include "net/protocol.hpp"
#include "net/server.hpp"
#include "net/udp.hpp"

namespace veilcast {

namespace {

constexpr std::size_t kBatch = 256;        // the headset socket's queue holds a batch of PONGs
constexpr std::size_t kSlot = 128;         // room for every datagram measured here
constexpr double kBusyHeadsetRate = 2000;  // datagrams per second

const SocketAddress kLoopback{IpAddress::v4(127, 0, 0, 1), 0, 0, 0};
const SocketAddress kPublicSource{IpAddress::v4(203, 0, 113, 5), 47800, 0, 0};

std::int64_t nanoseconds(Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// A fresh data directory for the paired-headset file and the log, set as VEILCAST_DATA_DIR
// and removed with everything in it at the end; the previous value comes back.
class DataDir {
public:
    DataDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veilcast-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        if (const char* previous = ::getenv("VEILCAST_DATA_DIR")) previous_ = previous;
        ::setenv("VEILCAST_DATA_DIR", path_.c_str(), 1);
    }
    ~DataDir() {
        if (path_.empty()) return;
        if (previous_) {
            ::setenv("VEILCAST_DATA_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("VEILCAST_DATA_DIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    DataDir(const DataDir&) = delete;
    DataDir& operator=(const DataDir&) = delete;

    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

// A paired headset, a receive loop on a loopback Endpoint and the session between them, made by
// one HELLO, its WELCOME and the first STATUS, and the headset's first keep-alive. `error` is
// empty when all of it worked.
struct Connected {
    DataDir dir;
    std::shared_ptr<ControlState> control;
    std::shared_ptr<Endpoint> endpoint;
    std::unique_ptr<ReceiveLoop> loop;
    std::optional<UdpSocket> headset;
    SocketAddress host;
    SocketAddress headset_address;
    std::optional<SessionCiphers> ciphers;  // the headset's side
    std::string error;

    Connected() { error = connect(); }

    std::string connect() {
        if (!dir.ok()) return "cannot create a temporary data directory";
        auto store = load();
        if (!store) return store.error().message;
        control = ControlState::create(std::move(*store), PairingPrompt{});
        PairingKey key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x11 + 7 * i);
        auto id = control->with_store([&](HeadsetStore& s) { return add(s, "Bench headset", key); });
        if (!id) return id.error().message;

        auto socket = UdpSocket::bind(kLoopback);
        if (!socket) return socket.error().message;
        endpoint = std::make_shared<Endpoint>(std::move(*socket));
        endpoint->set_stream_info(StreamInfo{1920, 1080, 2560, 1440, 125, 72, Codec::Hevc});
        host = *endpoint->socket().local_address();
        loop = std::make_unique<ReceiveLoop>(*endpoint, *control, false, nullptr, nullptr);

        auto bound = UdpSocket::bind(kLoopback);
        if (!bound) return bound.error().message;
        headset.emplace(std::move(*bound));
        headset_address = *headset->local_address();

        Nonce nc{};
        for (std::size_t i = 0; i < nc.size(); ++i) nc[i] = static_cast<std::uint8_t>(0x50 + 3 * i);
        HelloMessage hello{*id, nc, {}};
        hello.mac = *hello_mac(key, *id, nc);
        if (!headset->send_to(build_hello(hello), host)) return "cannot send the HELLO";
        if (!loop->receive_one(now())) return "the loop did not receive the HELLO";

        std::array<std::uint8_t, kDatagramBufferSize> buffer;
        const auto got = headset->receive(buffer);
        if (!got) return "no WELCOME";
        const auto welcome = parse_welcome(ByteView(buffer.data(), got->length));
        if (!welcome) return "not a WELCOME";
        auto setup = derive_session(key, nc, welcome->nh);
        if (!setup || !macs_equal(setup->welcome_mac, welcome->mac)) return "WELCOME MAC mismatch";
        ciphers.emplace(std::move(setup->ciphers));
        if (!headset->receive(buffer)) return "no first STATUS";
        // The first sealed datagram proves the key and opens the session.
        const auto keep_alive = ciphers->headset_to_host.seal(kTypeReport, ByteView{}, buffer);
        if (!keep_alive || !headset->send_to(ByteView(buffer.data(), *keep_alive), host)) {
            return "cannot send the first keep-alive";
        }
        if (!loop->receive_one(now())) return "the loop did not receive the keep-alive";
        if (!loop->has_session()) return "no session";
        return {};
    }

    // The headset seals a datagram into `out` (kSlot bytes); its length, 0 on failure.
    std::size_t seal(std::uint8_t type, ByteView plaintext, std::uint8_t* out) {
        const auto size = ciphers->headset_to_host.seal(type, plaintext, MutableByteView(out, kSlot));
        return size ? *size : 0;
    }
};

// kBatch datagrams in one flat buffer, refilled between timed runs.
struct Batch {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kBatch * kSlot);
    std::array<std::size_t, kBatch> sizes{};
    std::uint8_t* slot(std::size_t i) { return bytes.data() + i * kSlot; }
    ByteView datagram(std::size_t i) { return ByteView(slot(i), sizes[i]); }
};

// Seals kBatch REPORTs whose frames_received run on from `*sequence`; the sealing time in ns,
// negative when a seal failed.
std::int64_t seal_reports(Connected& c, Batch& batch, std::uint32_t* sequence, bool with_echo) {
    std::array<std::array<std::uint8_t, kReportEchoSize>, kBatch> plaintexts;
    std::array<std::size_t, kBatch> lengths{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        const std::uint32_t n = ++*sequence;
        std::optional<std::array<std::uint8_t, 8>> echo;
        if (with_echo) echo = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(n)};
        lengths[i] = write_report({n, n / 100, 9}, echo, plaintexts[i]);
    }
    const Instant start = now();
    for (std::size_t i = 0; i < kBatch; ++i) {
        batch.sizes[i] = c.seal(kTypeReport, ByteView(plaintexts[i].data(), lengths[i]), batch.slot(i));
    }
    const std::int64_t took = nanoseconds(now() - start);
    for (std::size_t size : batch.sizes) {
        if (size == 0) return -1;
    }
    return took;
}

// Hands the whole batch to the loop as coming from `from`; the time it took in ns.
std::int64_t handle_batch(Connected& c, Batch& batch, const SocketAddress& from) {
    const Instant at = now();
    const Instant start = now();
    for (std::size_t i = 0; i < kBatch; ++i) c.loop->handle_datagram(batch.datagram(i), from, at);
    return nanoseconds(now() - start);
}

// ns and datagrams per second, core share at a busy headset's rate, and the
// headset's sealing time when there was one.
void finish(benchmark::State& state, std::int64_t handled_ns, std::int64_t sealed_ns) {
    const double datagrams = static_cast<double>(state.iterations()) * kBatch;
    if (datagrams == 0) return;
    const double per_datagram = static_cast<double>(handled_ns) / datagrams;
    state.counters["ns_per_dgram"] = per_datagram;
    state.counters["dgram_per_s"] = 1e9 / per_datagram;
    state.counters["core_pct_at_2000_per_s"] = per_datagram * kBusyHeadsetRate / 1e9 * 100;
    if (sealed_ns > 0) state.counters["headset_seal_ns"] = static_cast<double>(sealed_ns) / datagrams;
}

void set_time(benchmark::State& state, std::int64_t batch_ns) {
    state.SetIterationTime(static_cast<double>(batch_ns) / 1e9);
}

void ValidReport(benchmark::State& state) {
    Connected c;
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    Batch batch;
    std::uint32_t sequence = 0;
    std::int64_t handled = 0;
    std::int64_t sealed = 0;
    for (auto _ : state) {
        const std::int64_t seal_ns = seal_reports(c, batch, &sequence, false);
        if (seal_ns < 0) return state.SkipWithError("seal failed");
        sealed += seal_ns;
        const std::int64_t took = handle_batch(c, batch, c.headset_address);
        handled += took;
        set_time(state, took);
        if (c.endpoint->loss_report().frames_received != sequence) {
            return state.SkipWithError("a REPORT was not accepted");
        }
    }
    finish(state, handled, sealed);
}
BENCHMARK(ValidReport)->Name("ReceiveLoop/ValidReport12")->UseManualTime()->Unit(benchmark::kMicrosecond);

void ForgedProtected(benchmark::State& state) {
    Connected c;
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    // A REPORT with a counter past the last accepted one, so the cipher decrypts before it
    // refuses; its tag is wrong, so the counter never moves and the same datagram stays forged.
    std::array<std::uint8_t, kReportEchoSize> plaintext;
    const std::size_t length = write_report({0xF0F0, 0, 9}, std::nullopt, plaintext);
    Batch batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
        batch.sizes[i] = c.seal(kTypeReport, ByteView(plaintext.data(), length), batch.slot(i));
        if (batch.sizes[i] == 0) return state.SkipWithError("seal failed");
        batch.slot(i)[batch.sizes[i] - 1] ^= 0x01;
    }
    std::int64_t handled = 0;
    for (auto _ : state) {
        const std::int64_t took = handle_batch(c, batch, c.headset_address);
        handled += took;
        set_time(state, took);
    }
    if (c.endpoint->loss_report().frames_received == 0xF0F0 || !c.loop->has_session()) {
        return state.SkipWithError("a forged datagram was accepted");
    }
    finish(state, handled, 0);
}
BENCHMARK(ForgedProtected)->Name("ReceiveLoop/ForgedTag")->UseManualTime()->Unit(benchmark::kMicrosecond);

void PublicClear(benchmark::State& state) {
    Connected c;
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    // A well-formed HELLO of a stranger; the source filter refuses it before the rate limit.
    HelloMessage hello;
    for (std::size_t i = 0; i < hello.nc.size(); ++i) hello.nc[i] = static_cast<std::uint8_t>(i);
    const Bytes datagram = build_hello(hello);
    Batch batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
        std::copy(datagram.begin(), datagram.end(), batch.slot(i));
        batch.sizes[i] = datagram.size();
    }
    std::int64_t handled = 0;
    for (auto _ : state) {
        const std::int64_t took = handle_batch(c, batch, kPublicSource);
        handled += took;
        set_time(state, took);
    }
    if (!c.loop->has_session()) return state.SkipWithError("the session ended");
    finish(state, handled, 0);
}
BENCHMARK(PublicClear)->Name("ReceiveLoop/PublicClear")->UseManualTime()->Unit(benchmark::kMicrosecond);

void ReportWithPong(benchmark::State& state) {
    Connected c;
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    Batch batch;
    std::array<std::uint8_t, kDatagramBufferSize> buffer;
    std::uint32_t sequence = 0;
    std::int64_t handled = 0;
    std::int64_t sealed = 0;
    for (auto _ : state) {
        const std::int64_t seal_ns = seal_reports(c, batch, &sequence, true);
        if (seal_ns < 0) return state.SkipWithError("seal failed");
        sealed += seal_ns;
        const std::int64_t took = handle_batch(c, batch, c.headset_address);
        handled += took;
        set_time(state, took);
        // Every REPORT got its PONG (type, counter, 8-byte echo, tag): the queue is empty again.
        for (std::size_t i = 0; i < kBatch; ++i) {
            const auto got = c.headset->receive(buffer);
            if (!got || got->length != kSealOverhead + kPongSize || buffer[0] != kTypePong) {
                return state.SkipWithError("a PONG is missing");
            }
        }
    }
    finish(state, handled, sealed);
}
BENCHMARK(ReportWithPong)->Name("ReceiveLoop/ReportWithPong20")->UseManualTime()->Unit(benchmark::kMicrosecond);

void ReceiveOneReport(benchmark::State& state) {
    Connected c;
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    Batch batch;
    std::uint32_t sequence = 0;
    std::int64_t handled = 0;
    std::int64_t sealed = 0;
    for (auto _ : state) {
        const std::int64_t seal_ns = seal_reports(c, batch, &sequence, false);
        if (seal_ns < 0) return state.SkipWithError("seal failed");
        sealed += seal_ns;
        for (std::size_t i = 0; i < kBatch; ++i) {
            if (!c.headset->send_to(batch.datagram(i), c.host)) return state.SkipWithError("send failed");
        }
        const Instant at = now();
        const Instant start = now();
        for (std::size_t i = 0; i < kBatch; ++i) {
            if (!c.loop->receive_one(at)) return state.SkipWithError("a REPORT was lost on loopback");
        }
        const std::int64_t took = nanoseconds(now() - start);
        handled += took;
        set_time(state, took);
        if (c.endpoint->loss_report().frames_received != sequence) {
            return state.SkipWithError("a REPORT was not accepted");
        }
    }
    finish(state, handled, sealed);
}
BENCHMARK(ReceiveOneReport)->Name("ReceiveLoop/ReceiveOneReport12")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace veilcast
