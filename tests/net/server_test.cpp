// The receive loop on real UDP sockets on the loopback addresses, against a headset scripted here
// from the protocol functions. Time is driven through the loop's `now` arguments.
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "net/devices.hpp"
#include "net/send_path.hpp"
#include "peripherals/input.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// Byte i is seed + 7 * i, cut to eight bits, so filled<16>(0x50) begins 0x50, 0x57, 0x5E. The same
// seed gives the same bytes every time, which the replay tests rely on to rebuild an earlier
// HELLO, while two different seeds differ in every byte.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return out;
}

// ASSERT_TRUE needs a void function, so a text that does not parse is recorded as a failure and
// the caller goes on with an empty address.
SocketAddress address(const std::string& text) {
    auto parsed = parse_socket_address(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed ? *parsed : SocketAddress{};
}

// ---- Fakes behind the loop's seams ---------------------------------------------------------

class RecordingInjector final : public InputInjector {
public:
    std::string name() const override { return "recorder"; }
    void inject(std::span<const InputRecord> records) override { batches.emplace_back(records.begin(), records.end()); }
    VirtualScreen virtual_screen() override { return {0, 0, 1920, 1080}; }
    std::uint16_t scan_code(std::uint16_t vk) override { return static_cast<std::uint16_t>(0x100 + vk); }

    std::vector<std::vector<InputRecord>> batches;
};

class RecordingGamepads final : public GamepadSink {
public:
    void on_gamepad(const GamepadMessage& message) override { states.push_back(message); }
    // Counts calls, not pads, so tests compare it with the value before a session ended to see
    // that the end unplugged once.
    void unplug_all() override { ++unplugs; }

    std::vector<GamepadMessage> states;
    int unplugs = 0;
};

// What the fake QoS saw; it outlives the Endpoint that owns the fake.
struct QosRecord {
    // The answer add_flow gives. A test that wants a refusal sets it before the handshake, since
    // that is when the flow is asked for.
    bool accept = true;
    std::vector<SocketAddress> added;
    int removed = 0;
};

class FakeQos final : public QosFlows {
public:
    explicit FakeQos(QosRecord& record) : record_(record) {}
    bool add_flow(const UdpSocket&, const SocketAddress& peer) override {
        // The peer is recorded before the answer is given, so `added` lists attempts and includes
        // refused ones.
        record_.added.push_back(peer);
        return record_.accept;
    }
    void remove_flow() override { ++record_.removed; }

private:
    QosRecord& record_;
};

// ---- The scripted headset ----------------------------------------------------------------

struct Received {
    std::uint8_t type = 0;
    std::uint64_t counter = 0;
    std::size_t wire_size = 0;
    Bytes plaintext;
};

// The headset's side of the protocol on a socket of its own. A session goes hello(), send(), the
// host's turn, then receive_welcome(), which fills ciphers_; seal() and receive_protected() need
// those ciphers, so they come after it.
class Headset {
public:
    Headset(const SocketAddress& host, HeadsetId id, PairingKey key, const std::string& bind)
        : host_(host), id_(id), key_(key) {
        // Binding to port 0 gives every Headset its own port, which is how two of them on the same
        // IP count as different peers. A constructor cannot use ASSERT_TRUE, so a failed bind is
        // recorded and construction stops there.
        auto bound = UdpSocket::bind(address(bind));
        if (!bound) {
            ADD_FAILURE() << bound.error().message;
            return;
        }
        socket_.emplace(std::move(*bound));
        // Answers are queued before the loop's call returns: a short wait tells "nothing".
        EXPECT_TRUE(socket_->set_receive_timeout_ms(20).ok());
    }

    // The socket is bound to a concrete loopback address, not a wildcard, so its local address is
    // also the source address the host reads on its datagrams.
    SocketAddress address_seen_by_host() const { return *socket_->local_address(); }
    UdpSocket& socket() { return *socket_; }
    const Nonce& nc() const { return nc_; }

    Bytes hello(std::uint8_t seed) {
        // Replaces the nonce the next WELCOME is checked against, even if the HELLO is never sent.
        // The ciphers of a running session stay as they are until a WELCOME is taken in.
        nc_ = filled<16>(seed);
        HelloMessage message{id_, nc_, {}};
        message.mac = *hello_mac(key_, id_, nc_);
        return build_hello(message);
    }

    void send(ByteView datagram) { ASSERT_TRUE(socket_->send_to(datagram, host_)); }
    // Needed after a second start(), which binds the host to a new port. The headset keeps its own
    // socket and therefore its own address.
    void retarget(const SocketAddress& host) { host_ = host; }

    std::optional<Bytes> receive() {
        std::array<std::uint8_t, kDatagramBufferSize> buffer;
        // A timeout and a receive error both come back as nullopt, so a check for "no answer"
        // waits out the socket's timeout, 20 ms unless a test raises it.
        const auto got = socket_->receive(buffer);
        if (!got) return std::nullopt;
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->length));
    }

    // WELCOME checked against the key, then the session's ciphers; false when none came.
    bool receive_welcome() {
        const auto datagram = receive();
        if (!datagram) return false;
        return receive_welcome_from(*datagram);
    }
    // Works on bytes already received, so a test can hold back a WELCOME and take it in later. It
    // uses the nonce of the latest hello(), so no other HELLO may be built in between.
    bool receive_welcome_from(const Bytes& datagram) {
        const auto welcome = parse_welcome(datagram);
        if (!welcome) {
            ADD_FAILURE() << "not a WELCOME: " << datagram.size() << " bytes";
            return false;
        }
        EXPECT_TRUE(macs_equal(*welcome_mac(key_, nc_, welcome->nh), welcome->mac));
        auto setup = derive_session(key_, nc_, welcome->nh);
        EXPECT_TRUE(setup.ok());
        if (!setup) return false;
        // Replaces both ciphers together, so anything to be sealed under the previous session's
        // keys must be sealed before this point.
        ciphers_.emplace(std::move(setup->ciphers));
        return true;
    }

    // Seals with the headset-to-host cipher of the current session.
    Bytes seal(std::uint8_t type, ByteView plaintext) {
        std::array<std::uint8_t, kDatagramBufferSize> buffer;
        // Each call uses up one counter value, whether or not the result is sent. Tests that need
        // an overtaken or unused counter therefore seal first and choose the order of sending
        // afterwards.
        const auto size = ciphers_->headset_to_host.seal(type, plaintext, buffer);
        EXPECT_TRUE(size.ok());
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*size));
    }
    void send_protected(std::uint8_t type, ByteView plaintext) { send(seal(type, plaintext)); }

    // The next datagram, opened with the host-to-headset cipher.
    std::optional<Received> receive_protected() {
        const auto datagram = receive();
        if (!datagram) return std::nullopt;
        Received out;
        out.wire_size = datagram->size();
        // The counter follows the type byte as eight little-endian bytes, offsets 1 to 8. A
        // datagram of fewer than 9 bytes has no complete counter and reads as 0, which avoids
        // loading past its end.
        out.counter = datagram->size() >= 9 ? load_u64le(datagram->data() + 1) : 0;
        // The cipher writes into the space it is given, so the buffer starts at full size and is
        // cut to the opened length afterwards.
        out.plaintext.resize(kDatagramBufferSize);
        const auto opened = ciphers_->host_to_headset.open(*datagram, out.plaintext);
        if (!opened) {
            // A datagram under other keys fails the test here instead of counting as "nothing
            // came". Where it matters only whether an answer arrived, tests call receive(), which
            // does not try to open it.
            ADD_FAILURE() << "a datagram that does not open: " << opened.error().message;
            return std::nullopt;
        }
        out.type = opened->type;
        out.plaintext.resize(opened->length);
        return out;
    }

    std::optional<StatusMessage> receive_status() {
        const auto got = receive_protected();
        if (!got) return std::nullopt;
        EXPECT_EQ(got->type, kTypeStatus);
        return parse_status(got->plaintext);
    }

private:
    SocketAddress host_;
    HeadsetId id_;
    PairingKey key_;
    Nonce nc_{};
    std::optional<UdpSocket> socket_;
    // Empty until the first WELCOME has been accepted, then overwritten by each later one.
    std::optional<SessionCiphers> ciphers_;
};

// ---- Plaintexts -----------------------------------------------------------------------------

Bytes report(std::uint32_t received, std::uint32_t lost, std::optional<std::array<std::uint8_t, 8>> echo) {
    std::array<std::uint8_t, 32> buffer;
    // The third counter is fixed at 9, the value the handshake test looks for in loss_report().
    // The three counters take 12 bytes and the echo adds 8, so the result is 12 or 20 bytes long.
    const std::size_t size = write_report({received, lost, 9}, echo, buffer);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

// Eight different values, so a PONG that shifts or reorders the echoed bytes does not compare
// equal.
const std::array<std::uint8_t, 8> kEcho = {1, 2, 3, 4, 5, 6, 7, 8};

// The position is the same in every message and flagged valid. The first INPUT of a test therefore
// injects a move, while later ones with the same position add no move and leave just the button
// and key records to compare.
Bytes input(std::uint8_t buttons, std::uint32_t first_key, std::vector<KeyEvent> keys) {
    InputMessage message;
    message.x = 1000;
    message.y = 2000;
    message.flags = kInputPositionValid;
    message.buttons = buttons;
    message.first_key_sequence = first_key;
    std::array<std::uint8_t, kDatagramBufferSize> buffer;
    const std::size_t size = write_input(message, keys, buffer);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

// Without `mouse` the plaintext is 16 bytes long. The values given in `mouse` are running totals,
// so the loop has to subtract the previous ones to get a movement.
Bytes gamepad(std::uint8_t index, std::optional<GamepadMessage::RelativeMouse> mouse) {
    GamepadMessage message;
    message.index = index;
    message.flags = kGamepadConnected;
    message.report = filled<12>(0x40);
    message.mouse = mouse;
    std::array<std::uint8_t, 32> buffer;
    const std::size_t size = write_gamepad(message, buffer);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkA = 0x41;

// ---- Fixture --------------------------------------------------------------------------------

class ReceiveLoopTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after `dir`, whose path it needs, and in force before SetUp loads the store. It
    // points the data directory at the temporary one, which is also where log() finds
    // veilcast.log.
    ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    std::shared_ptr<ControlState> control;
    // FakeQos keeps a reference to this record. Members are destroyed in reverse order, so
    // declaring it before `endpoint` lets it outlive the fake.
    QosRecord qos;
    RecordingInjector injector;
    // Kept across start() calls like the injector, so held buttons and keys have to be released by
    // the end of a session and not by building a new loop.
    InputState input_state{injector, MonitorRect{0, 0, 1920, 1080}};
    RecordingGamepads gamepads;
    std::shared_ptr<Endpoint> endpoint;
    // Works on the endpoint, control and sinks declared above it, and is destroyed before them
    // because it comes later in the class.
    std::unique_ptr<ReceiveLoop> loop;
    SocketAddress host;
    std::string loopback = "127.0.0.1";
    // An hour past the clock's epoch, so a default-constructed Instant can never equal a time used
    // in these tests.
    const Instant t0 = Instant{} + 1h;

    const PairingKey key = filled<32>(0x11);
    HeadsetId id{};

    void SetUp() override {
        // The store is read from the temporary directory. The ControlState built from it lives as
        // long as the test, so what it remembers carries over from one start() to the next, and
        // ReplayedHellosNeverMakeASession depends on that.
        auto store = load();
        ASSERT_TRUE(store.ok()) << store.error().message;
        control = ControlState::create(std::move(*store), PairingPrompt{});
        id = pair("Quest 3", key);
    }

    HeadsetId pair(const std::string& name, const PairingKey& pairing_key) {
        auto added = control->with_store([&](HeadsetStore& store) { return add(store, name, pairing_key); });
        EXPECT_TRUE(added.ok());
        return added ? *added : HeadsetId{};
    }

    std::string bind_text() const {
        return loopback.find(':') == std::string::npos ? loopback + ":0" : "[" + loopback + "]:0";
    }

    // A fresh Endpoint on the loopback address and a loop around it.
    void start(bool allow_public = false) {
        // The old loop works on the old Endpoint, so it must go before the assignment below
        // releases that Endpoint.
        loop.reset();
        auto socket = UdpSocket::bind(address(bind_text()));
        ASSERT_TRUE(socket.ok()) << socket.error().message;
        endpoint = std::make_shared<Endpoint>(std::move(*socket), std::make_unique<FakeQos>(qos));
        // The first STATUS is built from these values, so they have to be in place before a HELLO
        // is handled.
        endpoint->set_stream_info(StreamInfo{1920, 1080, 2560, 1440, 125, 72, Codec::Hevc});
        // With port 0 the real port exists only after the bind, so it is read back for the
        // headsets to send to. Headsets made before a second start() need retarget().
        host = *endpoint->socket().local_address();
        loop = std::make_unique<ReceiveLoop>(*endpoint, *control, allow_public, &input_state, &gamepads);
    }

    Headset headset(HeadsetId headset_id, PairingKey headset_key) {
        return Headset(host, headset_id, headset_key, bind_text());
    }
    Headset headset() { return headset(id, key); }

    // The loop takes the one datagram the test has just sent.
    void pump(Instant now) { ASSERT_TRUE(loop->receive_one(now)); }

    // HELLO, WELCOME and the first STATUS (counter 1), at `now`: the headset is pending.
    std::optional<StatusMessage> welcome(Headset& h, Instant now, std::uint8_t seed = 0x50) {
        h.send(h.hello(seed));
        EXPECT_TRUE(loop->receive_one(now));
        if (!h.receive_welcome()) {
            ADD_FAILURE() << "no WELCOME";
            return std::nullopt;
        }
        const auto first = h.receive_protected();
        if (!first) {
            ADD_FAILURE() << "no first STATUS";
            return std::nullopt;
        }
        EXPECT_EQ(first->type, kTypeStatus);
        EXPECT_EQ(first->counter, 1u);
        return parse_status(first->plaintext);
    }

    // The welcome, then the headset's first keep-alive, which proves its key: the session.
    std::optional<StatusMessage> connect(Headset& h, Instant now, std::uint8_t seed = 0x50) {
        auto status = welcome(h, now, seed);
        if (!status) return std::nullopt;
        h.send_protected(kTypeReport, {});
        EXPECT_TRUE(loop->receive_one(now));
        EXPECT_TRUE(loop->has_session());
        return status;
    }

    SocketAddress current_peer() {
        MutexLock lock(endpoint->peer_lock());
        return endpoint->peer().address.value_or(SocketAddress{});
    }

    // Ticks past the session timeout so the session ends.
    void tick_until_timeout(Instant now) { ASSERT_TRUE(loop->tick(now)); }

    // One REPORT with an echo; true when a PONG came back.
    bool ping(Headset& h, Instant now) {
        h.send_protected(kTypeReport, report(1, 0, kEcho));
        pump(now);
        // Any waiting datagram counts as the answer and is not opened, so callers must have read
        // earlier ones, such as a periodic STATUS, beforehand.
        const auto answer = h.receive();
        return answer.has_value();
    }

    // The log's messages, without their time stamps.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        // Nothing logged yet: no file (Linux logs the tightening of the folder first).
        const auto bytes = read_file(dir.file("veilcast.log"));
        if (!bytes) return out;
        const std::string text(bytes->begin(), bytes->end());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line.size() > 20) out.push_back(line.substr(20));
            start = end + 1;
        }
        return out;
    }
    bool logged(const std::string& message) const {
        for (const std::string& line : log()) {
            if (line == message) return true;
        }
        return false;
    }
    std::string peer_text(Headset& h) { return to_string(h.address_seen_by_host()); }
};

// ---- Handshake and keep-alive on both address families ------------------------------------

class ReceiveLoopFamilies : public ReceiveLoopTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        // start() and headset() both build their bind address from `loopback`, so setting it here
        // moves the host and the headset to the same address family.
        loopback = GetParam();
        ReceiveLoopTest::SetUp();
    }
};

TEST_P(ReceiveLoopFamilies, HandshakeInstallsSessionAndReportsAreAnswered) {
    start();
    Headset h = headset();
    const auto generation = control->generation.load();
    h.send(h.hello(0x21));
    pump(t0);
    ASSERT_TRUE(h.receive_welcome());

    // The first STATUS comes with the new cipher, counter 1, from the stream info, key ack 0.
    const auto first = h.receive_protected();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->counter, 1u);
    EXPECT_EQ(parse_status(first->plaintext), (StatusMessage{1920, 1080, 72, 2, 0, 2560, 1440, 125}));

    // Until the headset seals something with the new keys, it is only pending: no peer for the
    // stream, no key frame asked for, no flow, nothing in the log.
    EXPECT_FALSE(loop->has_session());
    EXPECT_EQ(loop->pending_peers(), 1u);
    EXPECT_FALSE(endpoint->connected());
    EXPECT_FALSE(endpoint->key_frame_requested.load());
    EXPECT_EQ(endpoint->connected_name(), std::nullopt);
    EXPECT_EQ(control->generation.load(), generation);
    EXPECT_TRUE(qos.added.empty());
    for (const std::string& line : log()) EXPECT_EQ(line.find("connected"), std::string::npos);
    ASSERT_TRUE(loop->tick(t0 + 200ms));
    EXPECT_FALSE(h.receive().has_value());

    // Its first REPORT, one report interval later, makes it the session, and is answered: a
    // 20-byte REPORT stores the counters and gets a 33-byte PONG carrying bytes 12..20.
    h.send_protected(kTypeReport, report(500, 7, kEcho));
    pump(t0 + 250ms);
    EXPECT_TRUE(loop->has_session());
    EXPECT_EQ(loop->pending_peers(), 0u);
    EXPECT_TRUE(endpoint->connected());
    EXPECT_EQ(current_peer(), h.address_seen_by_host());
    EXPECT_EQ(endpoint->connected_name(), "Quest 3");
    EXPECT_TRUE(endpoint->key_frame_requested.load());
    EXPECT_GT(control->generation.load(), generation);
    EXPECT_TRUE(logged("Quest 3 (" + peer_text(h) + ") connected")) << peer_text(h);

    // QoS: a flow for an IPv4 peer only, never a word about it when it is granted.
    if (h.address_seen_by_host().ip.is_v6()) {
        EXPECT_TRUE(qos.added.empty());
    } else {
        ASSERT_EQ(qos.added.size(), 1u);
        EXPECT_EQ(qos.added[0], h.address_seen_by_host());
    }
    for (const std::string& line : log()) EXPECT_EQ(line.find("QoS"), std::string::npos) << line;

    const auto pong = h.receive_protected();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, kTypePong);
    EXPECT_EQ(pong->wire_size, 33u);
    EXPECT_EQ(pong->counter, 2u);
    EXPECT_EQ(parse_pong(pong->plaintext), kEcho);
    EXPECT_EQ(endpoint->loss_report().frames_received, 500u);
    EXPECT_EQ(endpoint->loss_report().frames_lost, 7u);
    EXPECT_EQ(endpoint->loss_report().third, 9u);

    // A 12-byte REPORT: counters only, no PONG. A shorter one is a keep-alive.
    h.send_protected(kTypeReport, report(600, 8, std::nullopt));
    pump(t0 + 200ms);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_EQ(endpoint->loss_report().frames_received, 600u);
    const Bytes eleven(11, 0xFF);
    h.send_protected(kTypeReport, eleven);
    pump(t0 + 300ms);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_EQ(endpoint->loss_report().frames_received, 600u);
}

// The parameter's index supplies the name, since test names may not contain the dots and colons of
// the addresses themselves.
INSTANTIATE_TEST_SUITE_P(Loopback, ReceiveLoopFamilies, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& param) { return std::string(param.index == 0 ? "IPv4" : "IPv6"); });

// ---- Clear path ----------------------------------------------------------------------------

TEST_F(ReceiveLoopTest, InvalidHellosGetNoAnswer) {
    start();
    Headset h = headset();
    Headset stranger = headset(filled<16>(0x99), filled<32>(0x77));  // not in the store
    struct Case {
        const char* name;
        Headset* sender;
        std::function<void(Bytes&)> change;
    };
    const std::vector<Case> cases = {
        {"65 bytes", &h, [](Bytes& b) { b.pop_back(); }},
        {"67 bytes", &h, [](Bytes& b) { b.push_back(0); }},
        {"version 1", &h, [](Bytes& b) { b[1] = 1; }},
        {"version 3", &h, [](Bytes& b) { b[1] = 3; }},
        {"MAC byte changed", &h, [](Bytes& b) { b[65] ^= 0x01; }},
        {"nonce changed after the MAC", &h, [](Bytes& b) { b[20] ^= 0x80; }},
        {"id changed after the MAC", &h, [](Bytes& b) { b[2] ^= 0x01; }},
        {"unknown headset", &stranger, [](Bytes&) {}},
        {"type 3", &h, [](Bytes& b) { b[0] = 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes hello = c.sender->hello(0x30);
        c.change(hello);
        c.sender->send(hello);
        pump(t0);
        EXPECT_FALSE(c.sender->receive().has_value());
        EXPECT_FALSE(loop->has_session());
        EXPECT_FALSE(endpoint->connected());
    }
    // The same headset with an intact HELLO is let in (in the next window: nine clear
    // datagrams spent its source's share of this one).
    connect(h, t0 + 1001ms);
    EXPECT_TRUE(loop->has_session());
}

// `count` addresses from `base` up (its last byte counting), each a source of its own.
std::vector<SocketAddress> neighbours(const SocketAddress& base, int count) {
    std::vector<SocketAddress> out;
    const std::size_t last = base.ip.is_v6() ? 15 : 3;
    for (int i = 0; i < count; ++i) {
        SocketAddress next = base;
        next.ip.bytes[last] = static_cast<std::uint8_t>(base.ip.bytes[last] + i);
        out.push_back(next);
    }
    return out;
}

TEST_F(ReceiveLoopTest, FortyFirstClearDatagramOfAWindowIsIgnored) {
    start();
    Headset h = headset();
    // Every clear datagram counts, whatever its type, version or size: five sources spend
    // their shares of eight, which fills the window.
    const std::vector<Bytes> junk = {{3, 2}, {1, 1}, {0x0F, 9, 9}, Bytes(66, 0x01), {11, 2}};
    int sent = 0;
    for (const SocketAddress& from : neighbours(address("127.0.0.2:4000"), 5)) {
        for (int i = 0; i < 8; ++i, ++sent) {
            loop->handle_datagram(junk[sent % junk.size()], from, t0 + std::chrono::milliseconds(sent));
        }
    }
    h.send(h.hello(0x31));
    pump(t0 + 1000ms);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_FALSE(loop->has_session());

    // More than a second after the window began, a new one opens.
    connect(h, t0 + 1001ms);
    EXPECT_TRUE(loop->has_session());
}

// 45 datagrams from one address at the start of every window leave the others their turn.
TEST_F(ReceiveLoopTest, ABurstFromOneSourceStarvesNeitherPairingNorHandshakes) {
    start();
    const SocketAddress flooder = address("127.0.0.2:4000");
    auto key_pair = EcdhKeyPair::generate();
    ASSERT_TRUE(key_pair.ok());
    const Bytes request = build_pair_request(*export_public_key(*key_pair), "New headset");
    Headset h = headset();
    Bytes forged_hello = h.hello(0x01);
    forged_hello[40] ^= 0x01;
    for (int window = 0; window < 6; ++window) {
        SCOPED_TRACE(window);
        const Instant begins = t0 + std::chrono::milliseconds(1001 * window);
        control->open_pairing(begins);
        for (int i = 0; i < 45; ++i) loop->handle_datagram(i % 2 ? request : forged_hello, flooder, begins);
        // The headset on 127.0.0.1 asks to pair and is answered, and connects.
        h.send(request);
        pump(begins + 1ms);
        const auto commit = h.receive();
        ASSERT_TRUE(commit.has_value());
        EXPECT_TRUE(parse_pair_commit(*commit).has_value());
        connect(h, begins + 2ms, static_cast<std::uint8_t>(0x40 + window));
        EXPECT_EQ(current_peer(), h.address_seen_by_host());
        h.send_protected(kTypeBye, {});
        pump(begins + 3ms);
    }
}

TEST_F(ReceiveLoopTest, SourceFilterDropsBeforeAnythingCounts) {
    // Datagrams from the fabricated source use up the clear-message window only when the filter
    // lets them through; a real HELLO afterwards tells which.
    struct Case {
        const char* source;
        bool allow_public;
        bool processed;
    };
    const Case cases[] = {
        {"8.8.8.8:47800", false, false},           {"8.8.8.8:47800", true, true},
        {"172.31.255.1:5000", false, true},        {"172.32.0.1:5000", false, false},
        {"169.254.10.1:5000", false, true},        {"[fe80::1]:5000", false, true},
        {"[fd12::1]:5000", false, true},           {"[2001:db8::1]:5000", false, false},
        {"[::ffff:127.0.0.1]:5000", false, false},
    };
    std::uint8_t seed = 0x32;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.allow_public ? " allow-public" : ""));
        start(c.allow_public);
        // Five sources of the same kind, each spending its share: the window is full.
        const Bytes junk = {3, 2};
        for (const SocketAddress& from : neighbours(address(c.source), 5)) {
            for (int i = 0; i < 8; ++i) loop->handle_datagram(junk, from, t0);
        }
        Headset h = headset();
        h.send(h.hello(seed++));  // each a fresh HELLO: a used one is never accepted again
        pump(t0);
        EXPECT_EQ(h.receive().has_value(), !c.processed);
    }
}

TEST_F(ReceiveLoopTest, WhilePausedHelloIsIgnoredAndSessionEnds) {
    start();
    Headset h = headset();
    control->paused = true;
    h.send(h.hello(0x33));
    pump(t0);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_FALSE(loop->has_session());

    control->paused = false;
    connect(h, t0 + 100ms);
    control->paused = true;
    // Pausing ends the session but not the loop, so tick still returns true. It returns false once
    // the loop itself is to stop.
    EXPECT_TRUE(loop->tick(t0 + 200ms));
    EXPECT_FALSE(loop->has_session());
    EXPECT_FALSE(endpoint->connected());
    EXPECT_TRUE(logged("client " + peer_text(h) + " disconnected (paused)"));
}

TEST_F(ReceiveLoopTest, PairRequestsReachPairingOnlyWhileTheWindowIsOpen) {
    start();
    Headset h = headset();
    auto key_pair = EcdhKeyPair::generate();
    ASSERT_TRUE(key_pair.ok());
    const auto pc = export_public_key(*key_pair);
    ASSERT_TRUE(pc.ok());
    const Bytes request = build_pair_request(*pc, "New headset");

    h.send(request);
    pump(t0);
    EXPECT_FALSE(h.receive().has_value());

    control->open_pairing(t0);
    Bytes wrong_version = request;
    // Byte 1 is the version, as in a HELLO. The window is open by now, so the version alone is the
    // reason for the silence.
    wrong_version[1] = 1;
    h.send(wrong_version);
    pump(t0);
    EXPECT_FALSE(h.receive().has_value());

    // These are the same bytes that went unanswered before the window opened, so an ignored
    // request is not held against a later one.
    h.send(request);
    pump(t0);
    const auto answer = h.receive();
    ASSERT_TRUE(answer.has_value());
    const auto commit = parse_pair_commit(*answer);
    ASSERT_TRUE(commit.has_value());
    const HostId host_id = control->with_store([](HeadsetStore& store) { return store.host_id; });
    EXPECT_EQ(commit->host_id, host_id);
}

// ---- Protected path --------------------------------------------------------------------------

TEST_F(ReceiveLoopTest, ForgedReplayedAndMisaddressedDatagramsAreDropped) {
    start();
    Headset h = headset();
    connect(h, t0);
    Headset other_port = headset();  // same IP, another port

    const Bytes accepted = h.seal(kTypeReport, report(1, 0, kEcho));
    h.send(accepted);
    pump(t0);
    ASSERT_TRUE(h.receive().has_value());

    const Bytes later = h.seal(kTypeReport, report(2, 0, kEcho));
    const Bytes latest = h.seal(kTypeReport, report(3, 0, kEcho));
    h.send(latest);
    pump(t0);
    ASSERT_TRUE(h.receive().has_value());

    const Bytes next = h.seal(kTypeReport, report(4, 0, kEcho));
    struct Case {
        const char* name;
        Headset* sender;
        std::function<Bytes()> datagram;
    };
    const std::vector<Case> cases = {
        {"replayed", &h, [&] { return accepted; }},
        {"overtaken by a later counter", &h, [&] { return later; }},
        {"tag altered", &h,
         [&] {
             Bytes b = next;
             b.back() ^= 0x01;
             return b;
         }},
        {"ciphertext altered", &h,
         [&] {
             Bytes b = next;
             b[12] ^= 0x01;
             return b;
         }},
        {"counter altered", &h,
         [&] {
             Bytes b = next;
             b[1] ^= 0x10;
             return b;
         }},
        {"type altered", &h,
         [&] {
             Bytes b = next;
             b[0] = kTypeHeadsetState;
             return b;
         }},
        {"shorter than 25 bytes", &h, [&] { return Bytes(next.begin(), next.begin() + 24); }},
        {"from another port", &other_port, [&] { return next; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.sender->send(c.datagram());
        pump(t0);
        EXPECT_FALSE(h.receive().has_value());
        EXPECT_FALSE(other_port.receive().has_value());
    }
    EXPECT_EQ(endpoint->loss_report().frames_received, 3u);
    // None of them moved the counter: the untouched datagram still opens.
    h.send(next);
    pump(t0);
    EXPECT_TRUE(h.receive().has_value());
    EXPECT_EQ(endpoint->loss_report().frames_received, 4u);
}

TEST_F(ReceiveLoopTest, ThreeSilentSecondsEndTheSessionAndReleaseHeldInput) {
    start();
    Headset h = headset();
    connect(h, t0);
    // Taken after the handshake, so the later comparison covers just the removal made by the
    // timeout.
    const auto flows_before = qos.removed;

    // Shift and the left button held at t0 + 1 s.
    h.send_protected(kTypeInput, input(kButtonLeft, 0, {KeyEvent{kVkShift, 0, 0}}));
    pump(t0 + 1s);
    ASSERT_EQ(injector.batches.size(), 1u);
    ASSERT_TRUE(h.receive_status().has_value());

    // Forged datagrams are no sign of life.
    Bytes forged = h.seal(kTypeReport, {});
    forged.back() ^= 0x01;
    h.send(forged);
    pump(t0 + 3900ms);

    // The last genuine datagram came at t0 + 1 s, so the silence is now exactly 3 s, and the
    // timeout needs more than that. Had the forged one at 3.9 s counted, the tick 1 ms later would
    // not end the session either.
    EXPECT_TRUE(loop->tick(t0 + 4s));  // exactly 3 s: not yet
    EXPECT_TRUE(loop->has_session());
    // Emptying the queue here is what gives meaning to the last check, where any datagram would
    // have to be a new one.
    while (h.receive().has_value()) {}  // the periodic STATUS
    injector.batches.clear();

    const auto generation = control->generation.load();
    EXPECT_TRUE(loop->tick(t0 + 4s + 1ms));
    EXPECT_FALSE(loop->has_session());
    EXPECT_FALSE(endpoint->connected());
    EXPECT_EQ(endpoint->connected_name(), std::nullopt);
    EXPECT_GT(control->generation.load(), generation);
    EXPECT_TRUE(logged("client " + peer_text(h) + " disconnected (timeout)"));
    EXPECT_EQ(gamepads.unplugs, 1);
    EXPECT_EQ(qos.removed, flows_before + 1);

    ASSERT_EQ(injector.batches.size(), 1u);
    // Buttons are released before keys, in a single batch. The key release has scan code 0,
    // although the injector could supply one.
    const std::vector<InputRecord> expected = {
        InputRecord::mouse_event(0, 0, 0, kMouseEventLeftUp),
        InputRecord::key_event(kVkShift, 0, kKeyEventKeyUp),
    };
    EXPECT_EQ(injector.batches[0], expected);

    // Nothing more is sent to the headset once the session is gone.
    EXPECT_TRUE(loop->tick(t0 + 5s));
    EXPECT_FALSE(h.receive().has_value());
}

TEST_F(ReceiveLoopTest, StatusEveryHalfSecond) {
    start();
    Headset h = headset();
    connect(h, t0);  // STATUS 1
    struct Step {
        Duration at;
        bool status;
    };
    const Step steps[] = {{100ms, false},  {500ms, false}, {501ms, true},   {900ms, false},
                          {1001ms, false}, {1002ms, true}, {1200ms, false}, {2500ms, true}};
    std::uint64_t counter = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
        // A keep-alive just before, so that the session does not time out.
        h.send_protected(kTypeReport, {});
        pump(t0 + step.at);
        ASSERT_TRUE(loop->tick(t0 + step.at));
        if (step.status) {
            const auto got = h.receive_protected();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->type, kTypeStatus);
            EXPECT_EQ(got->counter, ++counter);
        } else {
            EXPECT_FALSE(h.receive().has_value());
        }
    }
}

TEST_F(ReceiveLoopTest, HelloFromTheCurrentPeerStartsANewSession) {
    start();
    Headset h = headset();
    connect(h, t0);
    h.send_protected(kTypeReport, report(40, 4, std::nullopt));
    pump(t0);
    const Bytes still_old = h.seal(kTypeReport, report(2, 0, kEcho));
    const Bytes old_cipher_report = h.seal(kTypeReport, report(1, 0, kEcho));

    // A HELLO with a bad MAC from the peer changes nothing.
    Bytes bad = h.hello(0x60);
    bad[40] ^= 0x01;
    h.send(bad);
    pump(t0 + 1s);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_TRUE(loop->has_session());

    // A real new HELLO: the old session goes on until the headset seals with the new keys.
    const std::size_t lines_before = log().size();
    welcome(h, t0 + 2s, 0x61);  // a new WELCOME and a first STATUS with counter 1
    h.send(still_old);
    pump(t0 + 2s);
    EXPECT_TRUE(h.receive().has_value());  // the PONG, under the old keys
    EXPECT_EQ(log().size(), lines_before);
    h.send_protected(kTypeReport, {});
    pump(t0 + 2s);
    const std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), lines_before + 2);
    EXPECT_EQ(lines[lines_before], "client " + peer_text(h) + " disconnected (new handshake)");
    EXPECT_EQ(lines[lines_before + 1], "Quest 3 (" + peer_text(h) + ") connected");
    EXPECT_TRUE(loop->has_session());
    EXPECT_EQ(endpoint->connected_name(), "Quest 3");
    EXPECT_EQ(endpoint->loss_report().frames_received, 0u);
    EXPECT_EQ(endpoint->loss_report().frames_lost, 0u);

    // Only the new session's keys count now.
    h.send(old_cipher_report);
    pump(t0 + 2s);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_TRUE(ping(h, t0 + 2s));
}

TEST_F(ReceiveLoopTest, AResentHelloGetsTheSameWelcomeAndChangesNothing) {
    start();
    Headset h = headset();
    const Bytes hello = h.hello(0x62);
    h.send(hello);
    pump(t0);
    const auto first_welcome = h.receive();
    ASSERT_TRUE(first_welcome.has_value());
    ASSERT_TRUE(h.receive().has_value());  // the first STATUS
    const std::size_t lines = log().size();

    // The WELCOME was lost on its way: the headset sends the very same HELLO again.
    h.send(hello);
    pump(t0 + 200ms);
    EXPECT_EQ(h.receive(), first_welcome);
    EXPECT_FALSE(h.receive().has_value());  // no second STATUS: nothing was restarted
    EXPECT_EQ(log().size(), lines);
    // The keys of that WELCOME are the session's keys, once a datagram sealed with them comes.
    ASSERT_TRUE(h.receive_welcome_from(*first_welcome));
    EXPECT_TRUE(ping(h, t0 + 400ms));
    EXPECT_TRUE(loop->has_session());

    // Lost again, once the session runs: the same WELCOME, the same session.
    h.send(hello);
    pump(t0 + 600ms);
    EXPECT_EQ(h.receive(), first_welcome);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_EQ(loop->pending_peers(), 0u);
    EXPECT_TRUE(ping(h, t0 + 700ms));
    EXPECT_TRUE(logged("Quest 3 (" + peer_text(h) + ") connected"));
    EXPECT_EQ(log().size(), lines + 1);
}

TEST_F(ReceiveLoopTest, ReplayedHellosNeverMakeASession) {
    start();
    Headset h = headset();
    Headset attacker = headset();  // same keys unknown to it: it only repeats captured bytes
    const Bytes old_hello = h.hello(0x63);
    h.send(old_hello);
    pump(t0);
    ASSERT_TRUE(h.receive_welcome());
    ASSERT_TRUE(h.receive_protected().has_value());
    connect(h, t0 + 1s, 0x64);  // the live session now comes from a newer HELLO
    const std::size_t lines = log().size();

    struct Case {
        const char* what;
        Headset* sender;
        Instant at;
    };
    const Case cases[] = {
        {"an older HELLO from the peer's own address", &h, t0 + 2s},
        {"an older HELLO from another address while the session lives", &attacker, t0 + 2s},
        {"an older HELLO from another address once the peer is silent", &attacker, t0 + 4s + 100ms},
    };
    for (const Case& c : cases) {
        c.sender->send(old_hello);
        pump(c.at);
        EXPECT_FALSE(c.sender->receive().has_value()) << c.what;
        EXPECT_TRUE(loop->has_session()) << c.what;
        EXPECT_EQ(log().size(), lines) << c.what;
    }
    {
        MutexLock lock(endpoint->peer_lock());
        EXPECT_EQ(endpoint->peer().address, h.address_seen_by_host());
    }

    // The current session's own HELLO from another address is a replay too, not a resend.
    const Bytes live_hello = h.hello(0x64);
    attacker.send(live_hello);
    pump(t0 + 4s + 200ms);
    EXPECT_FALSE(attacker.receive().has_value());

    // With no session at all (the next stream session's loop, same run), neither HELLO works.
    tick_until_timeout(t0 + 8s);
    ASSERT_FALSE(loop->has_session());
    start();
    for (const Bytes* replay : {&old_hello, &live_hello}) {
        attacker.retarget(host);
        attacker.send(*replay);
        pump(t0 + 9s);
        EXPECT_FALSE(attacker.receive().has_value());
        EXPECT_FALSE(loop->has_session());
    }
    // A fresh HELLO of the real headset still connects.
    h.retarget(host);
    connect(h, t0 + 9s, 0x65);
    EXPECT_TRUE(loop->has_session());
}

// What a replayed HELLO draws back to the replaying socket, by kind.
struct Drawn {
    int welcomes = 0;
    int statuses = 0;  // the first STATUS, counter 1
    int others = 0;
    std::size_t bytes = 0;
};

TEST_F(ReceiveLoopTest, AReplayedHelloDrawsAtMostWelcomeAndStatus) {
    start();
    const PairingKey second_key = filled<32>(0x22);
    const HeadsetId second_id = pair("Second", second_key);
    Headset first = headset();
    Headset second = headset(second_id, second_key);
    Headset replayer = headset();  // repeats bytes it captured, from an address of its own

    // Bytes an attacker may hold: a HELLO of an earlier run of the host (whose nonce memory is
    // gone: a valid HELLO never seen here), and the second headset's HELLO that was ignored
    // while the first one streamed.
    const Bytes earlier_run = first.hello(0x10);
    connect(first, t0, 0x11);
    const Bytes ignored = second.hello(0x12);
    second.send(ignored);
    pump(t0 + 100ms);
    ASSERT_FALSE(second.receive().has_value());
    first.send_protected(kTypeBye, {});
    pump(t0 + 200ms);
    ASSERT_FALSE(loop->has_session());
    const std::size_t lines = log().size();

    Instant at = t0 + 300ms;
    for (const Bytes* replay : {&earlier_run, &ignored}) {
        SCOPED_TRACE(replay == &earlier_run ? "a HELLO of an earlier run" : "an ignored HELLO");
        const auto generation = control->generation.load();
        endpoint->key_frame_requested = false;
        replayer.send(*replay);
        pump(at);
        EXPECT_EQ(loop->pending_peers(), 1u);
        // Ticks and the session loop's sends for four seconds: nothing reaches a pending peer.
        Drawn drawn;
        for (int step = 0; step <= 40; ++step) {
            ASSERT_TRUE(loop->tick(at + step * 100ms));
            (void)send_status(*endpoint);
            send_frame(*endpoint, static_cast<std::uint32_t>(step), true, Bytes(3000, 0x5A));
            while (const auto got = replayer.receive()) {
                drawn.bytes += got->size();
                if (parse_welcome(*got)) {
                    ++drawn.welcomes;
                } else if ((*got)[0] == kTypeStatus && load_u64le(got->data() + 1) == 1) {
                    ++drawn.statuses;
                } else {
                    ++drawn.others;
                }
            }
        }
        EXPECT_EQ(drawn.welcomes, 1);
        EXPECT_EQ(drawn.statuses, 1);
        EXPECT_EQ(drawn.others, 0);
        EXPECT_EQ(drawn.bytes, kWelcomeSize + kStatusSize + kSealOverhead);
        // Forgotten after the session timeout, without a word, never having been a session.
        EXPECT_EQ(loop->pending_peers(), 0u);
        EXPECT_FALSE(loop->has_session());
        EXPECT_FALSE(endpoint->key_frame_requested.load());
        EXPECT_EQ(control->generation.load(), generation);
        EXPECT_EQ(log().size(), lines);
        at += 5s;
    }
    // The real headset, which holds the key, still connects.
    connect(first, at, 0x13);
    EXPECT_EQ(current_peer(), first.address_seen_by_host());
}

TEST_F(ReceiveLoopTest, AForgedHelloFromTheLiveHeadsetsAddressDoesNotEndItsStream) {
    start();
    Headset h = headset();
    const Bytes earlier_run = h.hello(0x20);  // valid, never seen by this run of the host
    connect(h, t0, 0x21);
    std::uint64_t serial = 0;
    {
        MutexLock lock(endpoint->peer_lock());
        serial = endpoint->peer().serial;
    }
    const std::size_t lines = log().size();
    endpoint->key_frame_requested = false;

    // From the headset's own address: the replay is answered there (WELCOME and a STATUS the
    // headset cannot open, and ignores), and pending.
    h.send(earlier_run);
    pump(t0 + 1s);
    const auto welcome = h.receive();
    ASSERT_TRUE(welcome.has_value());
    EXPECT_TRUE(parse_welcome(*welcome).has_value());
    ASSERT_TRUE(h.receive().has_value());
    EXPECT_EQ(loop->pending_peers(), 1u);

    // The headset goes on with its keys: the stream goes on, to it, under the same peer.
    for (int step = 1; step <= 40; ++step) {
        const Instant at = t0 + 1s + step * 100ms;
        if (step % 5 == 0) {
            ASSERT_TRUE(ping(h, at));
        }
        ASSERT_TRUE(loop->tick(at));
        while (h.receive().has_value()) {}  // the periodic STATUS
    }
    EXPECT_TRUE(loop->has_session());
    EXPECT_EQ(loop->pending_peers(), 0u);
    {
        MutexLock lock(endpoint->peer_lock());
        EXPECT_EQ(endpoint->peer().serial, serial);
        EXPECT_EQ(endpoint->peer().address, h.address_seen_by_host());
    }
    EXPECT_FALSE(endpoint->key_frame_requested.load());
    EXPECT_EQ(log().size(), lines);
}

TEST_F(ReceiveLoopTest, AReplayJustAfterTheHeadsetsHelloDoesNotDisplaceIt) {
    start();
    Headset h = headset();
    const Bytes earlier_run = h.hello(0x50);  // valid, never seen by this run of the host
    welcome(h, t0, 0x51);                     // the headset's own HELLO: it holds these keys
    h.send(earlier_run);                      // the replay, sent with the headset's source
    pump(t0 + 10ms);
    while (h.receive().has_value()) {}  // the replay's WELCOME and STATUS
    EXPECT_EQ(loop->pending_peers(), 2u);
    h.send_protected(kTypeReport, {});
    pump(t0 + 250ms);
    EXPECT_TRUE(loop->has_session());
    EXPECT_EQ(loop->pending_peers(), 0u);
    EXPECT_EQ(current_peer(), h.address_seen_by_host());
    EXPECT_TRUE(ping(h, t0 + 300ms));
}

TEST_F(ReceiveLoopTest, PendingPeersAreBoundedAndTheProvenOneTakesTheSession) {
    start();
    Headset h = headset();
    std::vector<Headset> replayers;
    for (std::size_t i = 0; i < kMaxPendingPeers + 1; ++i) replayers.push_back(headset());
    // Replays from five addresses, 100 ms apart: the table keeps the four latest.
    for (std::size_t i = 0; i < replayers.size(); ++i) {
        replayers[i].send(replayers[i].hello(static_cast<std::uint8_t>(0x30 + i)));
        pump(t0 + i * 100ms);
    }
    EXPECT_EQ(loop->pending_peers(), kMaxPendingPeers);
    // A pending peer forgotten to make room has no keys any more: its proof opens nothing.
    ASSERT_TRUE(replayers[0].receive_welcome());
    replayers[0].send_protected(kTypeReport, {});
    pump(t0 + 600ms);
    EXPECT_FALSE(loop->has_session());

    // The headset's own HELLO takes the oldest slot, its first REPORT the session, and the
    // others are forgotten with it.
    welcome(h, t0 + 700ms, 0x40);
    EXPECT_EQ(loop->pending_peers(), kMaxPendingPeers);
    EXPECT_FALSE(endpoint->connected());
    h.send_protected(kTypeReport, {});
    pump(t0 + 800ms);
    EXPECT_TRUE(loop->has_session());
    EXPECT_EQ(loop->pending_peers(), 0u);
    EXPECT_EQ(current_peer(), h.address_seen_by_host());
    ASSERT_TRUE(replayers[4].receive_welcome());
    replayers[4].send_protected(kTypeReport, {});
    pump(t0 + 900ms);
    EXPECT_EQ(current_peer(), h.address_seen_by_host());

    // A pause forgets pending peers too.
    Headset later = headset();
    welcome(later, t0 + 5s, 0x41);
    control->paused = true;
    ASSERT_TRUE(loop->tick(t0 + 5100ms));
    EXPECT_EQ(loop->pending_peers(), 0u);
    control->paused = false;
    later.send_protected(kTypeReport, {});
    pump(t0 + 5200ms);
    EXPECT_FALSE(loop->has_session());
}

TEST_F(ReceiveLoopTest, SecondHeadsetWaitsUntilTheFirstIsSilentForThreeSeconds) {
    start();
    const PairingKey second_key = filled<32>(0x22);
    const HeadsetId second_id = pair("Second", second_key);
    Headset first = headset();
    Headset second = headset(second_id, second_key);
    connect(first, t0);
    ASSERT_TRUE(ping(first, t0 + 1s));

    second.send(second.hello(0x70));
    pump(t0 + 3999ms);
    EXPECT_FALSE(second.receive().has_value());
    EXPECT_EQ(endpoint->connected_name(), "Quest 3");

    connect(second, t0 + 4s, 0x71);
    EXPECT_TRUE(logged("client " + peer_text(first) + " disconnected (new handshake)"));
    EXPECT_TRUE(logged("Second (" + peer_text(second) + ") connected"));
    EXPECT_EQ(endpoint->connected_name(), "Second");
    {
        MutexLock lock(endpoint->peer_lock());
        EXPECT_EQ(endpoint->peer().address, second.address_seen_by_host());
    }
    // The first headset's datagrams now come from a stranger.
    first.send_protected(kTypeReport, report(1, 0, kEcho));
    pump(t0 + 4s);
    EXPECT_FALSE(first.receive().has_value());
    EXPECT_FALSE(second.receive().has_value());
}

TEST_F(ReceiveLoopTest, InputIsInjectedAndKeysAcknowledgedAtOnce) {
    start();
    Headset h = headset();
    connect(h, t0);

    const Bytes press_and_release = input(0, 0, {KeyEvent{kVkA, 0, 0}, KeyEvent{kVkA, 0, kKeyRelease}});
    ASSERT_EQ(press_and_release.size(), 29u);  // 54 bytes on the wire
    h.send_protected(kTypeInput, press_and_release);
    pump(t0);
    ASSERT_EQ(injector.batches.size(), 1u);
    const auto& batch = injector.batches[0];
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].mouse.flags, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk);
    EXPECT_EQ(batch[1], InputRecord::key_event(kVkA, 0x100 + kVkA, 0));
    EXPECT_EQ(batch[2], InputRecord::key_event(kVkA, 0x100 + kVkA, kKeyEventKeyUp));
    const auto status = h.receive_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->key_ack, 2u);
    EXPECT_EQ(endpoint->key_ack.load(), 2u);

    // 53 and 55 bytes on the wire for two key events: ignored, no STATUS.
    for (const std::size_t size : {28u, 30u}) {
        Bytes wrong = press_and_release;
        wrong.resize(size, 0);
        h.send_protected(kTypeInput, wrong);
        pump(t0);
        EXPECT_EQ(injector.batches.size(), 1u) << size;
        EXPECT_FALSE(h.receive().has_value()) << size;
    }

    // The repeated events are not applied again (the position is unchanged too: nothing to
    // inject), and are acknowledged again.
    h.send_protected(kTypeInput, press_and_release);
    pump(t0);
    EXPECT_EQ(injector.batches.size(), 1u);
    const auto again = h.receive_status();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->key_ack, 2u);

    // An INPUT without key events is injected but not acknowledged.
    h.send_protected(kTypeInput, input(kButtonRight, 2, {}));
    pump(t0);
    EXPECT_FALSE(h.receive().has_value());
    EXPECT_EQ(injector.batches.back(),
              (std::vector<InputRecord>{InputRecord::mouse_event(0, 0, 0, kMouseEventRightDown)}));

    // A new session numbers its key events from 0 again, like the acknowledgement.
    const auto first = connect(h, t0 + 1s, 0x62);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->key_ack, 0u);
    injector.batches.clear();
    h.send_protected(kTypeInput, input(0, 0, {KeyEvent{kVkA, 0, 0}}));
    pump(t0 + 1s);
    ASSERT_FALSE(injector.batches.empty());
    EXPECT_EQ(injector.batches.back().back(), InputRecord::key_event(kVkA, 0x100 + kVkA, 0));
    const auto third = h.receive_status();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->key_ack, 1u);
}

TEST_F(ReceiveLoopTest, HeadsetStateReadsWhatItsLengthCarries) {
    start();
    Headset h = headset();
    connect(h, t0);
    struct Step {
        Bytes plaintext;
        std::uint32_t width, rate, serial;
        bool draws;
    };
    const std::vector<Step> steps = {
        {{0x00, 0x05, 90, 0x01, 0x44, 0x33, 0x22, 0x11}, 1280, 90, 0x11223344, true},
        {{0x80, 0x07}, 1920, 90, 0x11223344, true},                        // 2 bytes: the width only
        {{0x00, 0x04, 120}, 1024, 120, 0x11223344, true},                  // 3 bytes: and the rate
        {{0x00, 0x04, 72, 0x00, 0x07, 0, 0}, 1024, 72, 0x11223344, true},  // 7 bytes: as 3
        {{0x00, 0x04, 72, 0x00, 0x07, 0, 0, 0}, 1024, 72, 7, false},       // 8 bytes: all
        {{0x00}, 1024, 72, 7, false},                                      // 1 byte: ignored
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].plaintext.size());
        h.send_protected(kTypeHeadsetState, steps[i].plaintext);
        pump(t0);
        EXPECT_EQ(endpoint->requested_width.load(), steps[i].width);
        EXPECT_EQ(endpoint->display_rate.load(), steps[i].rate);
        EXPECT_EQ(endpoint->headset_pointer_serial.load(), steps[i].serial);
        EXPECT_EQ(endpoint->headset_draws_pointer.load(), steps[i].draws);
    }
}

TEST_F(ReceiveLoopTest, KeyFrameRequestsAndUnknownTypesAreSignsOfLife) {
    start();
    Headset h = headset();
    connect(h, t0);
    // The handshake has already set this flag, so it must be cleared for the request to show an
    // effect.
    endpoint->key_frame_requested = false;
    h.send_protected(kTypeKeyframeRequest, Bytes{1, 2, 3});
    pump(t0 + 1s);
    EXPECT_TRUE(endpoint->key_frame_requested.load());

    h.send_protected(0x3F, Bytes{});
    pump(t0 + 2500ms);
    // Without the datagram of unknown type, the last sign of life would be the one at 1 s, and the
    // session would have ended by now.
    EXPECT_TRUE(loop->tick(t0 + 5500ms));  // 3 s after the unknown type
    EXPECT_TRUE(loop->has_session());
    EXPECT_TRUE(loop->tick(t0 + 5501ms));
    EXPECT_FALSE(loop->has_session());
}

TEST_F(ReceiveLoopTest, GamepadStatesReachTheSinkAndTheRelativeMouse) {
    start();
    Headset h = headset();
    connect(h, t0);

    Bytes short_state = gamepad(0, std::nullopt);
    short_state.pop_back();  // 15 bytes
    h.send_protected(kTypeGamepad, short_state);
    pump(t0);
    EXPECT_TRUE(gamepads.states.empty());

    h.send_protected(kTypeGamepad, gamepad(0, std::nullopt));
    pump(t0);
    ASSERT_EQ(gamepads.states.size(), 1u);
    EXPECT_EQ(gamepads.states[0].report, filled<12>(0x40));
    EXPECT_EQ(gamepads.states[0].flags, kGamepadConnected);

    // The first totals are only recorded; the next move is relative and clamped.
    h.send_protected(kTypeGamepad, gamepad(1, GamepadMessage::RelativeMouse{100, 50}));
    pump(t0);
    EXPECT_TRUE(injector.batches.empty());
    h.send_protected(kTypeGamepad, gamepad(1, GamepadMessage::RelativeMouse{10100, 40}));
    pump(t0);
    ASSERT_EQ(gamepads.states.size(), 3u);
    EXPECT_EQ(gamepads.states[2].index, 1);
    ASSERT_EQ(injector.batches.size(), 1u);
    EXPECT_EQ(injector.batches[0], (std::vector<InputRecord>{InputRecord::mouse_event(4000, -10, 0, kMouseEventMove)}));

    // A new session forgets the totals: its first state moves nothing.
    connect(h, t0 + 1s, 0x63);
    injector.batches.clear();
    h.send_protected(kTypeGamepad, gamepad(0, GamepadMessage::RelativeMouse{0, 0}));
    pump(t0 + 1s);
    EXPECT_TRUE(injector.batches.empty());
}

// A session hands its sinks over through the Endpoint: the loop takes them at its next turn,
// after the ones it had released what the headset held; a session that ends hands over none.
TEST_F(ReceiveLoopTest, SinksOfferedThroughTheEndpointReplaceTheCurrentOnesAtTheNextTurn) {
    start();
    Headset h = headset();
    connect(h, t0);
    h.send_protected(kTypeInput, input(0x01, 0, {}));  // the left button held
    pump(t0);
    ASSERT_EQ(injector.batches.size(), 1u);

    auto next = std::make_unique<RecordingGamepads>();
    RecordingGamepads& next_gamepads = *next;
    endpoint->offer_sinks(PeripheralSinks{nullptr, std::move(next)});
    h.send_protected(kTypeGamepad, gamepad(0, std::nullopt));
    pump(t0);  // not taken before a turn
    EXPECT_EQ(gamepads.states.size(), 1u);
    ASSERT_TRUE(loop->tick(t0));
    EXPECT_EQ(gamepads.unplugs, 1);
    ASSERT_EQ(injector.batches.size(), 2u);  // the button let go
    EXPECT_EQ(injector.batches[1].size(), 1u);
    h.send_protected(kTypeGamepad, gamepad(0, std::nullopt));
    pump(t0);
    EXPECT_EQ(gamepads.states.size(), 1u);
    EXPECT_EQ(next_gamepads.states.size(), 1u);
    EXPECT_TRUE(loop->has_session());  // the headset stays connected

    endpoint->offer_sinks({});
    ASSERT_TRUE(loop->tick(t0));
    h.send_protected(kTypeGamepad, gamepad(0, std::nullopt));
    h.send_protected(kTypeInput, input(0x01, 0, {}));
    pump(t0);
    pump(t0);
    EXPECT_EQ(injector.batches.size(), 2u);
}

// While the host cannot stream, every STATUS carries why, until a session's stream info.
TEST_F(ReceiveLoopTest, TheHostsErrorTravelsInEveryStatusUntilASessionReplacesIt) {
    start();
    const std::string error = "no usable encoder (media foundation: H264: no hardware MFT on this GPU)";
    endpoint->set_host_error(error);
    Headset h = headset();
    h.send(h.hello(0x50));
    pump(t0);
    ASSERT_TRUE(h.receive_welcome());
    const auto first = h.receive_protected();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, kTypeStatus);
    EXPECT_EQ(first->plaintext.size(), kStatusSize + 1 + error.size());
    EXPECT_EQ(parse_status_error(first->plaintext), error);
    EXPECT_EQ(parse_status(first->plaintext)->stream_width, 1920);  // the 16 bytes as before

    h.send_protected(kTypeReport, {});
    pump(t0 + 501ms);
    ASSERT_TRUE(loop->tick(t0 + 501ms));
    const auto periodic = h.receive_protected();
    ASSERT_TRUE(periodic.has_value());
    EXPECT_EQ(parse_status_error(periodic->plaintext), error);

    endpoint->set_stream_info(StreamInfo{1280, 720, 2560, 1440, 100, 60, Codec::H264});
    h.send_protected(kTypeReport, {});
    pump(t0 + 1002ms);
    ASSERT_TRUE(loop->tick(t0 + 1002ms));
    const auto later = h.receive_protected();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->plaintext.size(), kStatusSize);
    EXPECT_FALSE(parse_status_error(later->plaintext).has_value());
}

TEST_F(ReceiveLoopTest, ByeEndsTheSessionAndClearsWhatTheHeadsetSet) {
    start();
    Headset h = headset();
    connect(h, t0);
    // Sets the width to 1280, the rate to 90, the pointer flag to true and the serial to 5, so
    // each of the four has something to lose when the session ends.
    h.send_protected(kTypeHeadsetState, Bytes{0x00, 0x05, 90, 0x01, 5, 0, 0, 0});
    pump(t0);
    h.send_protected(kTypeInput, input(kButtonMiddle, 0, {KeyEvent{0x5B, 0, kKeyExtended}}));
    pump(t0);
    ASSERT_TRUE(h.receive_status().has_value());
    injector.batches.clear();
    const auto unplugs = gamepads.unplugs;

    h.send_protected(kTypeBye, {});
    pump(t0 + 1s);
    EXPECT_FALSE(loop->has_session());
    EXPECT_FALSE(endpoint->connected());
    EXPECT_TRUE(logged("client " + peer_text(h) + " disconnected (bye)"));
    EXPECT_EQ(endpoint->requested_width.load(), 0u);
    EXPECT_EQ(endpoint->display_rate.load(), 0u);
    EXPECT_EQ(endpoint->headset_pointer_serial.load(), 0u);
    EXPECT_FALSE(endpoint->headset_draws_pointer.load());
    EXPECT_EQ(gamepads.unplugs, unplugs + 1);
    ASSERT_EQ(injector.batches.size(), 1u);
    // The release keeps the extended flag of the press, since that flag is part of what identifies
    // the key.
    const std::vector<InputRecord> expected = {
        InputRecord::mouse_event(0, 0, 0, kMouseEventMiddleUp),
        InputRecord::key_event(0x5B, 0, kKeyEventKeyUp | kKeyEventExtendedKey),
    };
    EXPECT_EQ(injector.batches[0], expected);

    // The ended session's datagrams go nowhere.
    h.send_protected(kTypeReport, report(1, 0, kEcho));
    pump(t0 + 1s);
    EXPECT_FALSE(h.receive().has_value());
}

TEST_F(ReceiveLoopTest, RefusedQosFlowIsLoggedAndTheStreamGoesOn) {
    // The handshake still asks for a flow, because the peer is IPv4, and is told no.
    qos.accept = false;
    start();
    Headset h = headset();
    connect(h, t0);
    EXPECT_TRUE(logged("QoS: video priority not available on this network (stream unaffected)"));
    EXPECT_TRUE(loop->has_session());
    EXPECT_TRUE(ping(h, t0));
    h.send_protected(kTypeBye, {});
    pump(t0);
    EXPECT_EQ(qos.removed, 0);  // no flow was active
}

TEST_F(ReceiveLoopTest, StopOrQuitEndsTheSessionAndTheLoop) {
    for (const bool by_quit : {false, true}) {
        SCOPED_TRACE(by_quit ? "quit" : "stop flag");
        // control is shared by both rounds, so its quit flag is cleared explicitly. The stop flag
        // belongs to the Endpoint, which start() replaces.
        control->quit = false;
        start();
        Headset h = headset();
        // The second round needs its own seed, because control still remembers the first round's
        // HELLO.
        connect(h, t0, by_quit ? 0x51 : 0x50);
        h.send_protected(kTypeInput, input(kButtonLeft, 0, {}));
        pump(t0);
        injector.batches.clear();
        const auto unplugs = gamepads.unplugs;

        if (by_quit) {
            control->quit = true;
        } else {
            endpoint->stop = true;
        }
        EXPECT_FALSE(loop->tick(t0 + 100ms));
        EXPECT_FALSE(endpoint->connected());
        EXPECT_EQ(gamepads.unplugs, unplugs + 1);
        ASSERT_EQ(injector.batches.size(), 1u);
        EXPECT_EQ(injector.batches[0][0], InputRecord::mouse_event(0, 0, 0, kMouseEventLeftUp));
        const std::string line = "client " + peer_text(h) + " disconnected (server stopping)";
        EXPECT_TRUE(logged(line));

        const std::size_t lines = log().size();
        // A further tick reports the same end without logging, releasing or unplugging a second
        // time.
        EXPECT_FALSE(loop->tick(t0 + 200ms));  // ended for good
        EXPECT_EQ(log().size(), lines);
        EXPECT_EQ(gamepads.unplugs, unplugs + 1);
    }
}

// ---- The thread ---------------------------------------------------------------------------

TEST_F(ReceiveLoopTest, ThreadServesAHeadsetUntilStopped) {
    auto socket = UdpSocket::bind(address("127.0.0.1:0"));
    ASSERT_TRUE(socket.ok());
    // This Endpoint is made without a QoS object and without stream info, and the fixture's `loop`
    // stays empty: the thread runs a loop of its own, so pump() and tick() play no part here.
    endpoint = std::make_shared<Endpoint>(std::move(*socket));
    host = *endpoint->socket().local_address();
    auto thread = start_receive_loop(endpoint, control, false, PeripheralSinks{});
    ASSERT_TRUE(thread.ok()) << thread.error().message;

    Headset h = headset();
    // The thread answers in its own time, so the short wait that suits a loop called directly
    // would make this test depend on scheduling.
    ASSERT_TRUE(h.socket().set_receive_timeout_ms(2000).ok());
    h.send(h.hello(0x80));
    ASSERT_TRUE(h.receive_welcome());
    ASSERT_TRUE(h.receive_status().has_value());
    h.send_protected(kTypeReport, report(1, 0, kEcho));
    // Periodic STATUS may come first.
    std::optional<Received> answer;
    do {
        answer = h.receive_protected();
    } while (answer && answer->type == kTypeStatus);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, kTypePong);
    endpoint->stop = true;
    // The checks below look at what the thread does on its way out, so they have to wait until it
    // has finished.
    thread->join();

    EXPECT_FALSE(endpoint->connected());
    EXPECT_TRUE(logged("Quest 3 (" + peer_text(h) + ") connected"));
    EXPECT_TRUE(logged("client " + peer_text(h) + " disconnected (server stopping)"));
}

}  // namespace
}  // namespace veilcast
