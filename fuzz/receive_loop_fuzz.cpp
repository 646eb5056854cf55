// The receive loop as a headset and a stranger on loopback would drive it: the input is a script
// of clear and sealed datagrams, valid HELLOs (fresh or replayed, some answered to the headset's
// address without the headset taking their keys), pairing messages, pauses and the passing of
// time. Every script runs against a fresh loop, socket and shared state, so a finding replays on
// its own. Properties:
// - a clear datagram, and anything the stranger sends (it holds no key, it only repeats), never
//   changes the peer record: a HELLO alone neither starts a stream nor ends one;
// - the stranger never receives more than WELCOMEs, pairing answers and one first STATUS
//   (counter 1) per WELCOME: no stream reaches an address that proved nothing;
// - a HELLO nonce answered twice is answered with the same WELCOME (the resend);
// - the loop's session and the Endpoint's peer come and go together; pending peers stay bounded.
#include <fcntl.h>

#include <deque>
#include <memory>
#include <optional>
#include <map>
#include <mutex>
#include <vector>

#include "fuzz_env.hpp"
#include "fuzz_input.hpp"
#include "net/server.hpp"
#include "peripherals/input.hpp"

using namespace veilcast;
using fuzz::FuzzInput;
using fuzz::require;

namespace {

const PairingKey kKey = [] {
    PairingKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x11 + i);
    return key;
}();
const HeadsetId kId = [] {
    HeadsetId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    return id;
}();

class DroppingInjector final : public InputInjector {
public:
    void inject(std::span<const InputRecord>) override {}
    std::string name() const override { return "dropping"; }
    VirtualScreen virtual_screen() override { return {0, 0, 1920, 1080}; }
    std::uint16_t scan_code(std::uint16_t vk) override { return vk; }
};

class DroppingGamepads final : public GamepadSink {
public:
    void on_gamepad(const GamepadMessage&) override {}
    void unplug_all() override {}
};

SocketAddress loopback(std::uint8_t last, std::uint16_t port) {
    SocketAddress out;
    out.ip = IpAddress::v4(127, 0, 0, last);
    out.port = port;
    return out;
}

// The scripted headset: its own socket, to read what the host answers.
struct Headset {
    UdpSocket socket;
    SocketAddress address;
    std::optional<SessionCiphers> ciphers;
    std::optional<Nonce> nc;

    // The last WELCOME waiting on the socket (the rest is read and dropped).
    std::optional<Bytes> read_welcome() {
        std::array<std::uint8_t, kDatagramBufferSize> buffer;
        std::optional<Bytes> out;
        while (const auto got = socket.receive(buffer)) {
            const ByteView datagram(buffer.data(), got->length);
            if (parse_welcome(datagram)) out = Bytes(datagram.begin(), datagram.end());
        }
        return out;
    }
    void drain() {
        std::array<std::uint8_t, kDatagramBufferSize> buffer;
        while (socket.receive(buffer)) {}
    }
};

// What the stranger may receive: clear messages, and a first STATUS per WELCOME at most.
struct StrangerCount {
    int welcomes = 0;
    int statuses = 0;
};
void check_stranger(UdpSocket& socket, StrangerCount& count) {
    std::array<std::uint8_t, kDatagramBufferSize> buffer;
    while (const auto got = socket.receive(buffer)) {
        const ByteView datagram(buffer.data(), got->length);
        if (parse_welcome(datagram)) {
            ++count.welcomes;
        } else if (datagram.size() == kStatusSize + kSealOverhead && datagram[0] == kTypeStatus &&
                   load_u64le(datagram.data() + 1) == 1) {
            ++count.statuses;
            require(count.statuses <= count.welcomes);
        } else {
            require(datagram[0] < 0x10);  // pairing answers; never a protected datagram
        }
    }
}

struct PeerSnapshot {
    std::uint64_t serial = 0;
    std::optional<SocketAddress> address;
    bool operator==(const PeerSnapshot&) const = default;
};
PeerSnapshot peer_of(Endpoint& endpoint) {
    MutexLock lock(endpoint.peer_lock());
    return PeerSnapshot{endpoint.peer().serial, endpoint.peer().address};
}

Bytes hello(const Nonce& nc) {
    HelloMessage message{kId, nc, {}};
    message.mac = hello_mac(kKey, kId, nc).value();
    return build_hello(message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::data_dir_for_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    HeadsetStore store;
    store.path = path_join(fuzz::data_dir_for_fuzzing(), "devices.dat");
    store.headsets.push_back(PairedHeadset{"Quest", kId, kKey, 1});
    // A user who accepts every pairing, so that a pairing the script completes is stored.
    auto control = std::make_shared<ControlState>(
        std::move(store), [](const std::string&, std::shared_ptr<PairingDecision> decision, std::uint32_t) {
            decision->set(PairingAnswer::Accepted);
        });

    auto host_socket = UdpSocket::bind(loopback(1, 0));
    auto headset_socket = UdpSocket::bind(loopback(1, 0));
    auto stranger_socket = UdpSocket::bind(loopback(2, 0));  // a source that holds no key
    if (!host_socket || !headset_socket || !stranger_socket) return 0;
    // Reads of these sockets never wait: the host's answers are queued before handle_datagram
    // returns.
    ::fcntl(static_cast<int>(headset_socket->native_handle()), F_SETFL, O_NONBLOCK);
    ::fcntl(static_cast<int>(stranger_socket->native_handle()), F_SETFL, O_NONBLOCK);
    Endpoint endpoint(std::move(*host_socket));
    endpoint.set_stream_info(StreamInfo{1920, 1080, 1920, 1080, 100, 72, Codec::H264});
    Headset headset{std::move(*headset_socket), {}, {}, {}};
    headset.address = *headset.socket.local_address();
    const SocketAddress stranger = *stranger_socket->local_address();
    StrangerCount stranger_count;

    // The real input state in front of an injector that drops what it is given.
    DroppingInjector injector;
    InputState input(injector, MonitorRect{0, 0, 1920, 1080});
    DroppingGamepads gamepads;
    auto loop = std::make_unique<ReceiveLoop>(endpoint, *control, false, &input, &gamepads);
    Instant now = Instant{} + std::chrono::hours(1);
    std::deque<Bytes> sent;           // for replays
    std::map<Nonce, Bytes> welcomed;  // the WELCOME each nonce got
    // After every step: what reached the stranger, and the session beside the peer record.
    const auto check = [&] {
        check_stranger(*stranger_socket, stranger_count);
        require(loop->has_session() == endpoint.connected());
        require(loop->pending_peers() <= kMaxPendingPeers);
    };
    // A clear datagram, or the stranger's, leaves the peer record as it was.
    const auto handle = [&](ByteView datagram, const SocketAddress& from) {
        const PeerSnapshot before = peer_of(endpoint);
        loop->handle_datagram(datagram, from, now);
        if (from == stranger || (!datagram.empty() && datagram[0] < 0x10)) {
            require(peer_of(endpoint) == before);
        }
    };

    for (int step = 0; step < 64 && !in.empty(); ++step, check()) {
        const std::uint8_t op = in.u8();
        const bool from_stranger = (op & 0x80) != 0;
        const SocketAddress& from = from_stranger ? stranger : headset.address;
        Bytes datagram;
        switch (op & 0x07) {
            case 0: {  // any bytes
                const ByteView raw = in.bytes(in.u16() % (kDatagramBufferSize + 8));
                datagram.assign(raw.begin(), raw.end());
                break;
            }
            case 1: {  // a valid HELLO: a new nonce, or the last one again
                const Nonce nc = in.flag() && headset.nc ? *headset.nc : in.array<16>();
                // Sent by the headset, which takes the keys of its WELCOME, or forged at its address.
                const bool forged = in.flag();
                datagram = hello(nc);
                headset.drain();
                handle(datagram, from);
                std::optional<Bytes> answer;
                if (!from_stranger) answer = headset.read_welcome();
                if (answer) {
                    // A nonce answered twice gets the very same WELCOME: a resend, nothing new.
                    const auto [kept, first] = welcomed.emplace(nc, *answer);
                    if (!first) require(kept->second == *answer);
                    if (!forged) {
                        const auto parsed = parse_welcome(*answer);
                        const auto mac = welcome_mac(kKey, nc, parsed->nh);
                        require(mac && macs_equal(*mac, parsed->mac));
                        if (auto setup = derive_session(kKey, nc, parsed->nh)) {
                            headset.ciphers.emplace(std::move(setup->ciphers));
                            headset.nc = nc;
                        }
                    }
                }
                sent.push_back(std::move(datagram));
                continue;
            }
            case 2: {  // a sealed message of the current session (or garbage without one)
                const std::uint8_t type = static_cast<std::uint8_t>(0x10 + in.u8() % 0x20);  // 0x10..0x2F
                const ByteView plaintext = in.bytes(in.u8() % 64);
                if (!headset.ciphers) break;
                std::array<std::uint8_t, kDatagramBufferSize> buffer;
                const auto sealed = headset.ciphers->headset_to_host.seal(type, plaintext, buffer);
                if (!sealed) break;
                datagram.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*sealed));
                break;
            }
            case 3:  // one of the datagrams sent before, again
                if (sent.empty()) continue;
                datagram = sent[in.u8() % sent.size()];
                break;
            case 4:  // time passes
                now += std::chrono::milliseconds(in.u16());
                (void)loop->tick(now);
                continue;
            case 5: {  // a pairing message of the right size, in an open window
                control->open_pairing(now);
                const std::uint8_t kind = in.u8() % 3;
                const PublicKey pc = in.array<64>();
                if (kind == 0) datagram = build_pair_request(pc, "Fuzz");
                if (kind == 1) datagram = build_pair_nonce(PairNonceMessage{pc, in.array<16>()});
                if (kind == 2) datagram = build_pair_confirm(PairConfirmMessage{pc, in.array<32>()});
                break;
            }
            case 6:  // pause or resume
                control->paused = !control->paused.load();
                continue;
            default:  // the next stream session: the loop stops, a new one shares the state
                endpoint.stop = true;
                (void)loop->tick(now);
                endpoint.stop = false;
                loop = std::make_unique<ReceiveLoop>(endpoint, *control, false, &input, &gamepads);
                headset.ciphers.reset();
                continue;
        }
        if (datagram.empty()) continue;
        handle(datagram, from);
        if (sent.size() == 16) sent.pop_front();
        sent.push_back(std::move(datagram));
    }
    return 0;
}
