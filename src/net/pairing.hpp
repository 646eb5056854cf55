// The host's side of pairing, run inside the receive loop: at most one pending pairing, the
// commitment, the reveal with the code shown to the user, the confirmation and PAIR_DONE.
// Every answer is a resend of stored bytes or a reply to a message; the host never retransmits
// on its own. Time comes in as `now`.
#pragma once

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "net/control.hpp"
#include "net/datagram_sink.hpp"
#include "net/udp.hpp"

namespace veilcast {

// How long a pairing waits for the user and the headset: a question to the user that has no
// answer by then is answered No.
inline constexpr auto kPairingLimit = std::chrono::seconds(90);

class PairingHost {
public:
    explicit PairingHost(ControlState& control);
    ~PairingHost();
    PairingHost(const PairingHost&) = delete;
    PairingHost& operator=(const PairingHost&) = delete;

    // Clear datagrams of types 5, 7 and 9 (whole datagram, version already checked).
    void on_pair_request(ByteView datagram, const SocketAddress& from, Instant now, DatagramSink& sink);
    void on_pair_nonce(ByteView datagram, const SocketAddress& from, Instant now, DatagramSink& sink);
    void on_pair_confirm(ByteView datagram, const SocketAddress& from, Instant now, DatagramSink& sink);

    // Deadlines and the user's answer; called on every turn of the receive loop.
    void progress(Instant now, DatagramSink& sink);

    // Drops any pending pairing (the receive loop is ending).
    void drop();
    bool has_pending() const;

private:
    struct Pending;
    ControlState& control_;
    std::unique_ptr<Pending> pending_;
};

// Asks on the console: prints the question, reads one line on a thread of its own.
PairingPrompt console_pairing_prompt();

}  // namespace veilcast
