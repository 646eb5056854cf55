// Host and test client over loopback: pairing, connecting, streaming, and what a lossy network
// does (parity repairs a single loss; a lost frame makes the client ask for a key frame).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "integration/synthetic_host.hpp"
#include "net/devices.hpp"
#include "net/send_path.hpp"
#include "net/protocol.hpp"
#include "net/testclient.hpp"
#include "support/crypto_capabilities.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using test::SyntheticHost;

// Forwards datagrams between one client and the host, dropping the host's datagrams that
// `drop` picks (it sees each host-to-client datagram with its index).
class Relay {
public:
    using DropRule = std::function<bool(ByteView datagram, std::uint64_t index)>;
    // Sees each host-to-client datagram and gives what to forward now (held datagrams included).
    using Shaper = std::function<std::vector<Bytes>(ByteView datagram)>;

    Relay(std::uint16_t host_port, DropRule drop)
        : Relay(host_port, [this, drop = std::move(drop)](ByteView datagram) {
              std::vector<Bytes> out;
              if (drop(datagram, index_++)) {
                  dropped_.fetch_add(1);
              } else {
                  out.emplace_back(datagram.begin(), datagram.end());
              }
              return out;
          }) {}
    Relay(std::uint16_t host_port, Shaper shape)
        : host_{IpAddress::v4(127, 0, 0, 1), host_port}, shape_(std::move(shape)) {
        client_side_.emplace(UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0}).value());
        host_side_.emplace(UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0}).value());
        (void)client_side_->set_receive_timeout_ms(10);
        (void)host_side_->set_receive_timeout_ms(10);
        to_host_ = std::thread([this] { forward_to_host(); });
        to_client_ = std::thread([this] { forward_to_client(); });
    }
    ~Relay() {
        stop_ = true;
        to_host_.join();
        to_client_.join();
    }
    SocketAddress address() const { return client_side_->local_address().value(); }
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    void forward_to_host() {
        std::uint8_t buffer[1500];
        while (!stop_) {
            const auto got = client_side_->receive(buffer);
            if (!got) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                client_ = got->from;
            }
            host_side_->send_to(ByteView(buffer, got->length), host_);
        }
    }
    void forward_to_client() {
        std::uint8_t buffer[1500];
        while (!stop_) {
            const auto got = host_side_->receive(buffer);
            if (!got) continue;
            const std::vector<Bytes> out = shape_(ByteView(buffer, got->length));
            std::optional<SocketAddress> client;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                client = client_;
            }
            if (!client) continue;
            for (const Bytes& datagram : out) client_side_->send_to(datagram, *client);
        }
    }

    SocketAddress host_;
    Shaper shape_;
    std::uint64_t index_ = 0;  // of the host's datagrams, for a DropRule
    std::optional<UdpSocket> client_side_;
    std::optional<UdpSocket> host_side_;
    std::mutex mutex_;
    std::optional<SocketAddress> client_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread to_host_;
    std::thread to_client_;
};

class Loopback : public ::testing::Test {
protected:
    void start_host(bool open_pairing) {
        SyntheticHost::Options options;
        options.open_pairing = open_pairing;
        auto started = SyntheticHost::start(options);
        ASSERT_TRUE(started) << started.error().message;
        host = std::move(started).value();
    }
    SocketAddress host_address() const { return SocketAddress{IpAddress::v4(127, 0, 0, 1), host->port()}; }

    // A headset paired by writing the store directly (no key agreement needed).
    ClientPairing pair_directly() {
        ClientPairing pairing;
        for (std::size_t i = 0; i < pairing.key.size(); ++i) pairing.key[i] = static_cast<std::uint8_t>(i * 13 + 1);
        host->control().with_store([&](HeadsetStore& store) {
            pairing.host_id = store.host_id;
            pairing.headset_id = add(store, "Relay headset", pairing.key).value();
        });
        return pairing;
    }

    test::TempDir dir;
    test::ScopedEnv data{"VEILCAST_DATA_DIR", dir.path()};
    std::unique_ptr<SyntheticHost> host;
    std::vector<std::string> lines;
    LinePrinter print = [this](std::string_view line) { lines.emplace_back(line); };
};

bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The stream as a headset that repairs with parity sees it: fragments and parity by frame.
struct ReceivedFrame {
    std::map<std::uint16_t, Bytes> fragments;
    std::map<std::uint16_t, Bytes> parity;  // group -> FEC plaintext
    std::uint16_t count = 0;
};

void take_datagram(std::map<std::uint32_t, ReceivedFrame>& frames, SessionCipher& cipher, ByteView datagram) {
    std::uint8_t plain[1500];
    const auto opened = cipher.open(datagram, plain);
    if (!opened) return;
    const ByteView body(plain, opened->length);
    if (opened->type == kTypeVideo) {
        ReceivedFrame& frame = frames[load_u32le(plain)];
        frame.count = load_u16le(plain + 6);
        frame.fragments[load_u16le(plain + 4)] = Bytes(body.begin() + 9, body.end());
    } else if (opened->type == kTypeFec) {
        frames[load_u32le(plain)].parity[load_u16le(plain + 4)] = Bytes(body.begin(), body.end());
    }
}

// Rebuilds each group's one missing fragment from its parity; nothing when a group lost more
// (or its parity), else the frame's bytes.
std::optional<Bytes> repaired(ReceivedFrame frame) {
    if (frame.count == 0) return std::nullopt;
    const auto groups = static_cast<std::uint16_t>(parity_group_count(frame.count));
    for (std::uint16_t missing = 0; missing < frame.count; ++missing) {
        if (frame.fragments.count(missing)) continue;
        const auto parity = frame.parity.find(static_cast<std::uint16_t>(missing % groups));
        if (parity == frame.parity.end()) return std::nullopt;
        const Bytes& fec = parity->second;
        std::uint16_t length = load_u16le(fec.data() + 10);
        Bytes payload(fec.begin() + 14, fec.end());
        for (std::uint16_t index = missing % groups; index < frame.count; index += groups) {
            if (index == missing) continue;
            const auto fragment = frame.fragments.find(index);
            if (fragment == frame.fragments.end()) return std::nullopt;  // two lost in one group
            length ^= static_cast<std::uint16_t>(fragment->second.size());
            for (std::size_t i = 0; i < fragment->second.size(); ++i) payload[i] ^= fragment->second[i];
        }
        payload.resize(length);
        frame.fragments[missing] = payload;
    }
    Bytes whole;
    for (const auto& [index, fragment] : frame.fragments) whole.insert(whole.end(), fragment.begin(), fragment.end());
    return whole;
}

}  // namespace

TEST_F(Loopback, PairThenStreamThroughTheTestClient) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    start_host(true);
    const std::string store_path = dir.file("client.bin");
    TestClientOptions options{"127.0.0.1:" + std::to_string(host->port()), store_path, std::nullopt, true, 30};
    const auto outcome = run_test_client(options, print);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(has_line_starting(lines, "paired, saved to " + store_path));
    EXPECT_TRUE(has_line_starting(lines, "connected to 127.0.0.1:"));
    EXPECT_TRUE(has_line_starting(lines, "stream 1280x720 @60 codec 1"));
    EXPECT_TRUE(has_line_starting(lines, "30 frames (")) << lines.back();
    EXPECT_NE(lines.back().find(" 0 rejected packets"), std::string::npos) << lines.back();
    EXPECT_EQ(host->control().with_store([](HeadsetStore& store) { return store.headsets.size(); }), 1u);
    EXPECT_FALSE(host->control().pairing_open(now()));  // a completed pairing closes the window

    // A second run connects with the saved pairing file alone.
    lines.clear();
    options.pair = false;
    options.frames = 5;
    ASSERT_TRUE(run_test_client(options, print));
    EXPECT_TRUE(has_line_starting(lines, "5 frames ("));
}

TEST_F(Loopback, ALostFragmentIsRepairedByParity) {
    start_host(false);
    const ClientPairing pairing = pair_directly();
    // Drop one VIDEO fragment a little into the stream: its parity group can rebuild it.
    std::atomic<int> video_seen{0};
    Relay relay(host->port(), [&](ByteView datagram, std::uint64_t) {
        if (datagram[0] != kTypeVideo) return false;
        return video_seen.fetch_add(1) == 40;
    });
    auto socket = open_client_socket(relay.address()).value();
    auto connection = connect_to_host(socket, relay.address(), pairing, print);
    ASSERT_TRUE(connection) << connection.error().message;
    SessionCipher& cipher = connection->ciphers.host_to_headset;

    struct Frame {
        std::map<std::uint16_t, Bytes> fragments;
        std::map<std::uint16_t, Bytes> parity;  // group -> FEC plaintext
        std::uint16_t count = 0;
    };
    std::map<std::uint32_t, Frame> frames;
    std::uint8_t buffer[1500];
    std::uint8_t plain[1500];
    const Instant deadline = now() + std::chrono::seconds(10);
    while (relay.dropped() == 0 || frames.size() < 20) {
        ASSERT_LT(now(), deadline) << "stream stalled";
        const auto got = socket.receive(buffer);
        if (!got) continue;
        const auto opened = cipher.open(ByteView(buffer, got->length), plain);
        if (!opened) continue;
        const ByteView body(plain, opened->length);
        if (opened->type == kTypeVideo) {
            Frame& frame = frames[load_u32le(plain)];
            frame.count = load_u16le(plain + 6);
            frame.fragments[load_u16le(plain + 4)] = Bytes(body.begin() + 9, body.end());
        } else if (opened->type == kTypeFec) {
            frames[load_u32le(plain)].parity[load_u16le(plain + 4)] = Bytes(body.begin(), body.end());
        }
    }
    ASSERT_EQ(relay.dropped(), 1u);

    // Find the frame with the hole and rebuild it from its group's parity.
    bool repaired = false;
    for (auto& [number, frame] : frames) {
        if (frame.fragments.size() + 1 != frame.count) continue;
        const auto groups = static_cast<std::uint16_t>(parity_group_count(frame.count));
        std::uint16_t missing = 0;
        while (frame.fragments.count(missing)) ++missing;
        const Bytes& fec = frame.parity.at(static_cast<std::uint16_t>(missing % groups));
        std::uint16_t length = load_u16le(fec.data() + 10);
        Bytes payload(fec.begin() + 14, fec.end());
        for (const auto& [index, fragment] : frame.fragments) {
            if (index % groups != missing % groups) continue;
            length ^= static_cast<std::uint16_t>(fragment.size());
            for (std::size_t i = 0; i < fragment.size(); ++i) payload[i] ^= fragment[i];
        }
        payload.resize(length);
        frame.fragments[missing] = payload;
        Bytes whole;
        for (const auto& [index, fragment] : frame.fragments)
            whole.insert(whole.end(), fragment.begin(), fragment.end());
        EXPECT_EQ(whole, test::synthetic_frame(number)) << "frame " << number;
        repaired = true;
    }
    EXPECT_TRUE(repaired);
}

TEST_F(Loopback, ALostFrameMakesTheClientAskForAKeyFrame) {
    start_host(false);
    const ClientPairing pairing = pair_directly();
    std::atomic<int> video_seen{0};
    // Drop the whole stretch of datagrams of a few frames (parity cannot repair that).
    Relay relay(host->port(), [&](ByteView datagram, std::uint64_t) {
        if (datagram[0] != kTypeVideo && datagram[0] != kTypeFec) return false;
        const int seen = video_seen.fetch_add(1);
        return seen >= 100 && seen < 140;
    });
    auto socket = open_client_socket(relay.address()).value();
    auto connection = connect_to_host(socket, relay.address(), pairing, print);
    ASSERT_TRUE(connection) << connection.error().message;
    auto counters = receive_stream(socket, relay.address(), std::move(connection).value(), 40, std::nullopt, print);
    ASSERT_TRUE(counters) << counters.error().message;
    EXPECT_EQ(counters->frames, 40u);
    EXPECT_GE(counters->lost, 1u);
    EXPECT_EQ(counters->rejected, 0u);
    // The first key frame of the session, then at least one more asked for after the loss.
    EXPECT_GE(host->key_frames_sent(), 2u);
}

// ---- Under attack and loss ------------------------------------------------------------------

TEST_F(Loopback, AFloodFromAnotherSocketNeitherStopsTheStreamNorGetsAnAnswer) {
    start_host(false);
    const ClientPairing pairing = pair_directly();
    auto socket = open_client_socket(host_address()).value();
    auto connection = connect_to_host(socket, host_address(), pairing, print);
    ASSERT_TRUE(connection) << connection.error().message;

    // Garbage, forged handshakes, pairing messages and forged protected datagrams, as fast as
    // the flooding socket can send them, for as long as the stream runs.
    auto flooder = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0}).value();
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> sent{0};
    std::thread flood([&] {
        std::uint32_t seed = 1;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        HelloMessage hello{pairing.headset_id, {}, {}};
        while (flooding) {
            Bytes datagram;
            switch (next() % 5) {
                case 0:  // a HELLO of the paired headset with a forged MAC
                    for (auto& b : hello.nc) b = static_cast<std::uint8_t>(next());
                    datagram = build_hello(hello);
                    break;
                case 1: datagram = build_pair_request(PublicKey{}, "flood"); break;
                case 2:  // a protected type with a counter far ahead
                    datagram.assign(25 + next() % 1200, static_cast<std::uint8_t>(next()));
                    datagram[0] = kTypeReport;
                    break;
                default:  // anything
                    datagram.resize(next() % 1500);
                    for (auto& b : datagram) b = static_cast<std::uint8_t>(next());
                    break;
            }
            if (flooder.send_to(datagram, host_address())) sent.fetch_add(1);
        }
    });

    auto counters = receive_stream(socket, host_address(), std::move(connection).value(), 120, std::nullopt, print);
    flooding = false;
    flood.join();
    ASSERT_TRUE(counters) << counters.error().message;
    EXPECT_EQ(counters->frames, 120u);
    EXPECT_EQ(counters->lost, 0u);
    EXPECT_EQ(counters->rejected, 0u);
    // Far more than the clear messages a rate-limit window admits (Wine sends ~4000 a second,
    // Linux ten times as many).
    EXPECT_GT(sent.load(), 2'000u) << "the flood was too thin to show anything";
    // Whatever the host had answered would be waiting in the flooding socket now.
    std::uint8_t answer[1500];
    EXPECT_FALSE(flooder.receive(answer).has_value());
}

TEST_F(Loopback, OneFragmentLostInEveryParityGroupLosesNoFrame) {
    start_host(false);
    const ClientPairing pairing = pair_directly();
    // The relay holds each frame's fragments until its parity comes, then drops fragments
    // 0 .. k-1: one in each of the frame's k groups (fragments go out in index order, then the
    // k parity datagrams).
    std::vector<Bytes> held;
    std::atomic<std::uint64_t> dropped{0};
    Relay relay(host->port(), [&](ByteView datagram) {
        std::vector<Bytes> out;
        if (datagram[0] == kTypeVideo) {
            held.emplace_back(datagram.begin(), datagram.end());
            return out;
        }
        if (datagram[0] == kTypeFec && !held.empty()) {
            const std::size_t groups = parity_group_count(held.size());
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (i < groups) {
                    dropped.fetch_add(1);
                } else {
                    out.push_back(std::move(held[i]));
                }
            }
            held.clear();
        }
        out.emplace_back(datagram.begin(), datagram.end());
        return out;
    });
    auto socket = open_client_socket(relay.address()).value();
    auto connection = connect_to_host(socket, relay.address(), pairing, print);
    ASSERT_TRUE(connection) << connection.error().message;

    std::map<std::uint32_t, ReceivedFrame> frames;
    std::uint8_t buffer[1500];
    const Instant deadline = now() + std::chrono::seconds(10);
    while (frames.size() < 31) {
        ASSERT_LT(now(), deadline) << "stream stalled";
        const auto got = socket.receive(buffer);
        if (got) take_datagram(frames, connection->ciphers.host_to_headset, ByteView(buffer, got->length));
    }
    frames.erase(std::prev(frames.end()));  // the last one may still be arriving
    std::size_t multi_group = 0;
    for (const auto& [number, frame] : frames) {
        EXPECT_EQ(frame.fragments.size() + parity_group_count(frame.count), frame.count) << "frame " << number;
        if (parity_group_count(frame.count) > 1) ++multi_group;
        EXPECT_EQ(repaired(frame), test::synthetic_frame(number)) << "frame " << number;
    }
    EXPECT_GT(multi_group, 0u) << "no frame had more than one parity group";
    EXPECT_GE(dropped.load(), frames.size());
}

// ---- Replays and bursts ---------------------------------------------------------------------

namespace {

// A valid HELLO of `pairing` with a nonce of its own: what a captured HELLO looks like to a host
// that never answered it (an earlier run of the host, or a HELLO ignored at the time).
Bytes hello_of(const ClientPairing& pairing, std::uint8_t seed) {
    Nonce nc{};
    for (std::size_t i = 0; i < nc.size(); ++i) nc[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return build_hello(HelloMessage{pairing.headset_id, nc, hello_mac(pairing.key, pairing.headset_id, nc).value()});
}

struct DrawnBack {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    std::uint64_t protected_after_the_first_status = 0;
};

// Everything that reaches `socket` for `span`.
DrawnBack drawn_back(UdpSocket& socket, Duration span) {
    DrawnBack drawn;
    std::uint8_t buffer[1500];
    for (const Instant until = now() + span; now() < until;) {
        const auto got = socket.receive(buffer);
        if (!got) continue;
        ++drawn.datagrams;
        drawn.bytes += got->length;
        if (buffer[0] >= 0x10 && !(buffer[0] == kTypeStatus && load_u64le(buffer + 1) == 1)) {
            ++drawn.protected_after_the_first_status;
        }
    }
    return drawn;
}

// The log's lines so far.
std::string host_log(const test::TempDir& dir) { return test::read_text(dir.file("veilcast.log")); }

}  // namespace

TEST_F(Loopback, AReplayedHelloDrawsOnlyWelcomeAndStatus) {
    start_host(false);
    const ClientPairing first = pair_directly();
    ClientPairing second;
    for (std::size_t i = 0; i < second.key.size(); ++i) second.key[i] = static_cast<std::uint8_t>(0xA0 + i);
    host->control().with_store(
        [&](HeadsetStore& store) { second.headset_id = add(store, "Second", second.key).value(); });

    // An earlier run of the host: the first headset connects with this HELLO and streams.
    const Bytes earlier_run = hello_of(first, 0x10);
    auto socket = open_client_socket(host_address()).value();
    ASSERT_TRUE(socket.send_to(earlier_run, host_address()));
    std::uint8_t buffer[1500];
    ASSERT_TRUE(socket.set_receive_timeout_ms(2000).ok());
    const auto welcome_datagram = socket.receive(buffer);
    ASSERT_TRUE(welcome_datagram.has_value());
    const auto welcome = parse_welcome(ByteView(buffer, welcome_datagram->length));
    ASSERT_TRUE(welcome.has_value());
    auto earlier = derive_session(first.key, parse_hello(earlier_run)->nc, welcome->nh).value();
    const auto keep_alive = earlier.ciphers.headset_to_host.seal(kTypeReport, ByteView{}, buffer).value();
    ASSERT_TRUE(socket.send_to(ByteView(buffer, keep_alive), host_address()));
    for (const Instant until = now() + std::chrono::seconds(5); host->frames_sent() == 0;) {
        ASSERT_LT(now(), until) << "the earlier run never streamed";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host->stop();
    host.reset();

    // The host starts again (same store, a fresh memory) and the first headset streams; the
    // second headset's HELLO is ignored meanwhile, and then the first one leaves.
    start_host(false);
    auto connection = connect_to_host(socket, host_address(), first, print);
    ASSERT_TRUE(connection) << connection.error().message;
    const Bytes ignored = hello_of(second, 0x20);
    auto second_socket = open_client_socket(host_address()).value();
    ASSERT_TRUE(second_socket.send_to(ignored, host_address()));
    auto counters = receive_stream(socket, host_address(), std::move(*connection), 20, std::nullopt, print);
    ASSERT_TRUE(counters) << counters.error().message;
    EXPECT_FALSE(drawn_back(second_socket, std::chrono::milliseconds(100)).datagrams);

    // Both replayed from an address of the attacker's own: four seconds (past the session
    // timeout) of what they draw back.
    auto replayer = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 2), 0}).value();
    ASSERT_TRUE(replayer.set_receive_timeout_ms(20).ok());
    for (const Bytes* replay : {&earlier_run, &ignored}) {
        const char* what =
            replay == &earlier_run ? "a HELLO of an earlier run" : "a HELLO ignored while another headset streamed";
        const std::uint32_t frames_before = host->frames_sent();
        ASSERT_TRUE(replayer.send_to(*replay, host_address()));
        const DrawnBack drawn = drawn_back(replayer, std::chrono::seconds(4));
        std::printf("replayed %s: %llu datagrams, %llu bytes back in 4 s\n", what,
                    static_cast<unsigned long long>(drawn.datagrams), static_cast<unsigned long long>(drawn.bytes));
        EXPECT_EQ(drawn.datagrams, 2u) << what;
        EXPECT_EQ(drawn.bytes, kWelcomeSize + kStatusSize + kSealOverhead) << what;
        EXPECT_EQ(drawn.protected_after_the_first_status, 0u) << what;
        EXPECT_EQ(host->frames_sent(), frames_before) << what;
        EXPECT_FALSE(host->endpoint().connected()) << what;
    }
    EXPECT_EQ(host_log(dir).find("127.0.0.2"), std::string::npos) << host_log(dir);

    // The real headset connects again and its stream begins with its first keep-alive.
    auto again = connect_to_host(socket, host_address(), first, print);
    ASSERT_TRUE(again) << again.error().message;
    const Instant welcomed = again->connected_at;
    SessionCipher& cipher = again->ciphers.host_to_headset;
    std::uint8_t plain[1500];
    std::optional<Instant> first_video;
    for (const Instant until = now() + std::chrono::seconds(5); !first_video && now() < until;) {
        const auto got = socket.receive(buffer);
        if (!got) continue;
        const auto opened = cipher.open(ByteView(buffer, got->length), plain);
        if (opened && opened->type == kTypeVideo) first_video = now();
    }
    ASSERT_TRUE(first_video.has_value());
    std::printf("reconnect: first VIDEO %.1f ms after the WELCOME\n",
                std::chrono::duration<double, std::milli>(*first_video - welcomed).count());
}

TEST_F(Loopback, AForgedHelloFromTheLiveHeadsetsAddressDoesNotEndItsStream) {
    start_host(false);
    const ClientPairing pairing = pair_directly();
    auto socket = open_client_socket(host_address()).value();
    auto connection = connect_to_host(socket, host_address(), pairing, print);
    ASSERT_TRUE(connection) << connection.error().message;

    // Half a second into the stream, a HELLO the host never saw arrives from the headset's own
    // address (a replay of an earlier run's, sent with the headset's source).
    std::thread forger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)socket.send_to(hello_of(pairing, 0x30), host_address());
    });
    auto counters = receive_stream(socket, host_address(), std::move(*connection), 120, std::nullopt, print);
    forger.join();
    ASSERT_TRUE(counters) << counters.error().message;
    EXPECT_EQ(counters->frames, 120u);
    EXPECT_EQ(counters->lost, 0u);
    // What the headset saw of it: the WELCOME and the first STATUS of the pending peer.
    EXPECT_EQ(counters->rejected, 2u);
    EXPECT_EQ(host_log(dir).find("new handshake"), std::string::npos) << host_log(dir);
}

// 45 clear datagrams at the start of every window from 127.0.0.2 while 127.0.0.1 pairs and
// connects six times.
TEST_F(Loopback, ABurstFromOneSourceStarvesNeitherPairingNorConnects) {
    {
        // The flood needs a second source address: a socket bound to 127.0.0.2 must be seen so.
        auto probe = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 2), 0});
        auto sink = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
        ASSERT_TRUE(probe && sink);
        ASSERT_TRUE(probe->send_to(Bytes{1, 2}, *sink->local_address()));
        std::uint8_t buffer[16];
        const auto got = sink->receive(buffer);
        ASSERT_TRUE(got.has_value());
        if (got->from.ip != IpAddress::v4(127, 0, 0, 2)) {
            GTEST_SKIP() << "datagrams from 127.0.0.2 arrive from " << to_string(got->from.ip);
        }
    }
    const bool can_pair = !test::running_under_wine();  // Wine 8's CNG derives no ECDH secret
    start_host(can_pair);
    struct Flood {
        std::atomic<bool> on{true};
        std::thread thread;
        ~Flood() {
            on = false;
            if (thread.joinable()) thread.join();
        }
    } flood;
    flood.thread = std::thread([&flood, host = host_address()] {
        auto flooder = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 2), 0}).value();
        const Bytes request = build_pair_request(PublicKey{}, "flood");
        Instant next = now();
        while (flood.on) {
            for (int i = 0; i < 45; ++i) (void)flooder.send_to(request, host);
            next += std::chrono::milliseconds(1001);
            while (flood.on && now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first burst opens a window

    ClientPairing pairing;
    auto socket = open_client_socket(host_address()).value();
    bool paired_through_the_flood = false;
    if (can_pair) {
        auto paired = pair_with_host(
            socket, host_address(),
            PairingLimits{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)}, print);
        EXPECT_TRUE(paired) << paired.error().message;
        paired_through_the_flood = paired.ok();
        if (paired) pairing = *paired;
    }
    if (!paired_through_the_flood) pairing = pair_directly();  // to count the connects all the same
    int connected = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto connection =
            connect_to_host(socket, host_address(), pairing, print, ConnectTries{4, std::chrono::milliseconds(250)});
        if (!connection) continue;
        auto counters = receive_stream(socket, host_address(), std::move(*connection), 3, std::nullopt, print);
        if (counters && counters->frames == 3) ++connected;
    }
    std::printf("burst from 127.0.0.2: pairing %s, %d of 6 connects streamed\n",
                can_pair ? (paired_through_the_flood ? "done" : "failed") : "not tried", connected);
    EXPECT_EQ(connected, 6);
}

}  // namespace veilcast
