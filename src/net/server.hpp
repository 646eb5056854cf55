// The host's receive loop (thread "rx"): reads every datagram of the Endpoint's socket, filters
// sources, rate-limits clear messages, runs the HELLO/WELCOME handshake and pairing, keeps the one
// session alive with STATUS every 500 ms, ends it after 3 s of silence, on BYE, pause, a new
// handshake or a stop, and turns the headset's protected messages into effects (input
// injection, gamepad states, key-frame requests, loss reports and PONG, display wishes).
// Invalid datagrams are dropped without an answer or a log line. The steps take `now` so that
// tests drive the time rules; `run` feeds them the clock.
//
// A HELLO proves nothing about its sender: its bytes may be a replay from an earlier run of the
// host, which forgot the nonces it saw. An accepted HELLO is therefore answered with WELCOME and
// the first STATUS only, and its peer stays pending (no stream, the current session untouched)
// until a datagram from its address opens with the new session's keys, which only the holder of
// the pairing key can seal. That datagram makes it the session; a pending peer that proves
// nothing within the session timeout is forgotten without a word.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "net/control.hpp"
#include "net/crypto.hpp"
#include "net/datagram_sink.hpp"
#include "net/endpoint.hpp"
#include "net/pairing.hpp"
#include "net/peripheral_sinks.hpp"
#include "net/protocol.hpp"
#include "net/receive_limits.hpp"
#include "net/udp.hpp"

namespace veilcast {

inline constexpr Duration kSessionTimeout = std::chrono::seconds(3);
inline constexpr Duration kStatusInterval = std::chrono::milliseconds(500);
// Peers welcomed but not yet proven (several may share an address); a full table forgets its
// oldest.
inline constexpr std::size_t kMaxPendingPeers = 4;

class ReceiveLoop {
public:
    // `input` and `gamepads` may be null: the loop then injects nothing, or passes gamepad
    // states nowhere. Everything given must outlive the loop.
    ReceiveLoop(Endpoint& endpoint, ControlState& control, bool allow_public, InputSink* input, GamepadSink* gamepads);
    ~ReceiveLoop();
    ReceiveLoop(const ReceiveLoop&) = delete;
    ReceiveLoop& operator=(const ReceiveLoop&) = delete;

    // Takes over these sinks in place of the current ones, which first release what they hold.
    void adopt_sinks(PeripheralSinks sinks);

    // Steps before each receive: sinks offered through the Endpoint, stop and quit (ends
    // everything; false from then on), session timeout and periodic STATUS, pause, pairing
    // progress. True while the loop goes on.
    bool tick(Instant now);

    // Waits up to the socket's receive time-out for one datagram and handles it at `now`.
    // False when nothing arrived (time-out, error, oversized datagram).
    bool receive_one(Instant now);

    // Handles one datagram from `from`: size, source filter, then the protected or clear path.
    void handle_datagram(ByteView datagram, const SocketAddress& from, Instant now);

    // Until the stop flag or quit: tick, receive, handle, with the steady clock.
    void run();

    bool has_session() const { return session_.has_value(); }
    // Peers that were welcomed and have not proven their key yet.
    std::size_t pending_peers() const { return pending_.size(); }

private:
    using HelloBytes = std::array<std::uint8_t, kHelloSize>;
    struct Session {
        SocketAddress peer;
        SessionCipher receive_cipher;  // headset-to-host; its counter is the last accepted
        Instant last_authenticated;
        HelloBytes hello{};  // the HELLO that made it
        Bytes welcome;       // and the answer, for a resent HELLO
    };
    // A welcomed HELLO whose sender has not yet sealed anything with the new keys.
    struct PendingPeer {
        SocketAddress peer;
        SessionCipher receive_cipher;  // headset-to-host
        SessionCipher send_cipher;     // host-to-headset, past the first STATUS
        std::string name;              // the paired name
        Instant welcomed_at;
        HelloBytes hello{};
        Bytes welcome;
    };

    void handle_protected(ByteView datagram, const SocketAddress& from, Instant now);
    void handle_message(std::uint8_t type, ByteView plaintext);
    void handle_clear(ByteView datagram, const SocketAddress& from, Instant now);
    void handle_hello(ByteView datagram, const SocketAddress& from, Instant now);
    void add_pending(PendingPeer pending);
    void forget_expired_pending(Instant now);
    void start_session(PendingPeer proven, Instant now);
    void on_input(ByteView plaintext);
    void on_report(ByteView plaintext);
    void on_headset_state(ByteView plaintext);
    void on_gamepad(ByteView plaintext);
    void end_session(std::string_view reason);

    Endpoint& endpoint_;
    ControlState& control_;
    const bool allow_public_;
    PeripheralSinks owned_sinks_;
    InputSink* input_;
    GamepadSink* gamepads_;
    SocketSink clear_sink_;
    PairingHost pairing_;
    ClearMessageLimiter clear_limiter_;
    std::optional<Session> session_;
    std::vector<PendingPeer> pending_;  // at most kMaxPendingPeers
    std::optional<Instant> last_status_;
    bool stopped_ = false;
    std::array<std::uint8_t, kDatagramBufferSize> datagram_{};
    std::array<std::uint8_t, kDatagramBufferSize> plaintext_{};
};

// Starts the thread named "rx" that runs the loop over these sinks (which it owns and destroys
// when it ends, or when a session offers others through the Endpoint) until the Endpoint's stop
// flag or quit; the system's error when it cannot.
Result<std::thread> start_receive_loop(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<ControlState> control,
                                       bool allow_public, PeripheralSinks sinks);

}  // namespace veilcast
