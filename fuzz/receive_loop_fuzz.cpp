// The receive loop as a headset and a stranger on loopback would drive it: the input is a script
// of clear and sealed datagrams, valid HELLOs (fresh or replayed), pairing messages, pauses and
// the passing of time. Every script runs against a fresh loop, socket and shared state, so a
// finding replays on its own. Properties: never more than one session, and a HELLO nonce used
// once never yields a second WELCOME except as the resend to the session's own peer.
#include <fcntl.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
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

    // Everything that waits on the socket is read; a WELCOME among it is checked and turned
    // into the session's ciphers.
    bool take_welcome(const Nonce& sent_nc) {
        std::array<std::uint8_t, kDatagramBufferSize> buffer;
        bool welcomed = false;
        while (const auto got = socket.receive(buffer)) {
            const auto welcome = parse_welcome(ByteView(buffer.data(), got->length));
            if (!welcome) continue;
            require(!welcomed);  // one HELLO, one answer
            const auto mac = welcome_mac(kKey, sent_nc, welcome->nh);
            require(mac && macs_equal(*mac, welcome->mac));
            auto setup = derive_session(kKey, sent_nc, welcome->nh);
            if (!setup) return false;
            ciphers.emplace(std::move(setup->ciphers));
            nc = sent_nc;
            welcomed = true;
        }
        return welcomed;
    }
    void drain() {
        std::array<std::uint8_t, kDatagramBufferSize> buffer;
        while (socket.receive(buffer)) {
        }
    }
};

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
        std::move(store), [](const std::string&, std::shared_ptr<PairingDecision> decision,
                             std::uint32_t) { decision->set(PairingAnswer::Accepted); });

    auto host_socket = UdpSocket::bind(loopback(1, 0));
    auto headset_socket = UdpSocket::bind(loopback(1, 0));
    if (!host_socket || !headset_socket) return 0;
    // Reads of the headset's socket never wait: the host's answers are queued before
    // handle_datagram returns.
    ::fcntl(static_cast<int>(headset_socket->native_handle()), F_SETFL, O_NONBLOCK);
    Endpoint endpoint(std::move(*host_socket));
    endpoint.set_stream_info(StreamInfo{1920, 1080, 1920, 1080, 100, 72, Codec::H264});
    Headset headset{std::move(*headset_socket), {}, {}, {}};
    headset.address = *headset.socket.local_address();
    const SocketAddress stranger = loopback(2, 9);  // a source that no one answers from

    // The real input state in front of an injector that drops what it is given.
    DroppingInjector injector;
    InputState input(injector, MonitorRect{0, 0, 1920, 1080});
    DroppingGamepads gamepads;
    auto loop = std::make_unique<ReceiveLoop>(endpoint, *control, false, &input, &gamepads);
    Instant now = Instant{} + std::chrono::hours(1);
    std::deque<Bytes> sent;  // for replays
    std::set<Nonce> welcomed;

    for (int step = 0; step < 64 && !in.empty(); ++step) {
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
            datagram = hello(nc);
            headset.drain();
            loop->handle_datagram(datagram, from, now);
            if (!from_stranger && headset.take_welcome(nc)) {
                // A nonce answered twice is the resend to the live session only.
                if (!welcomed.insert(nc).second) require(loop->has_session());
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
        default:  // the next stream session: a new loop around the same shared state
            loop = std::make_unique<ReceiveLoop>(endpoint, *control, false, &input, &gamepads);
            headset.ciphers.reset();
            continue;
        }
        if (datagram.empty()) continue;
        loop->handle_datagram(datagram, from, now);
        if (sent.size() == 16) sent.pop_front();
        sent.push_back(std::move(datagram));
    }
    return 0;
}
