/*
 * Runs the host's side of pairing, one attempt at a time, held in pending_. A request is answered
 * with a commitment to a nonce still kept back; the headset's nonce then brings the reveal, the
 * shared secret and the code shown to the user. The headset's confirmation and the user's answer
 * may arrive in either order, and progress completes the pairing once it has both. It is also
 * progress that applies a refusal or the time limit, so it has to be called between datagrams too.
 * Repeated datagrams get the stored reply again, so a lost packet does not restart the exchange.
 */
#include "net/pairing.hpp"

#include <optional>
#include <string>

#include "core/format.hpp"
#include "core/paths.hpp"
#include "core/log.hpp"
#include "net/crypto.hpp"
#include "net/crypto_errors.hpp"
#include "net/devices.hpp"
#include "net/protocol.hpp"

namespace veilcast {

namespace {

// How long a finished pairing stays to answer a repeated PAIR_CONFIRM with the same PAIR_DONE.
constexpr auto kDoneKept = std::chrono::seconds(10);

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& secret) {
    secure_zero(secret.data(), secret.size());
}

}  // namespace

// One attempt, moving from committed to revealed to done. It cannot be copied, so z and r have one
// home here, and the destructor wipes them however the attempt ends.
struct PairingHost::Pending {
    explicit Pending(EcdhKeyPair key) : key_pair(std::move(key)) {}
    ~Pending() {
        wipe(z);
        wipe(r);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // The clock restarts at completion: before it kPairingLimit counts from started, after it
    // kDoneKept from done_at. Exactly 10 seconds after completion is not yet expired.
    bool expired(Instant now) const {
        if (done_at) return now - *done_at > kDoneKept;
        return now - started > kPairingLimit;
    }

    std::string name;  // cleaned
    Bytes commit_message;
    Bytes reveal_message;  // empty before the reveal
    std::optional<Bytes> done_message;
    Instant started{};
    std::optional<Instant> done_at;
    SocketAddress peer;  // every later message must come from here
    // Shared because the prompt is handed it too, while progress polls it for the answer.
    std::shared_ptr<PairingDecision> decision = std::make_shared<PairingDecision>();
    PublicKey pc{};
    EcdhKeyPair key_pair;  // destroyed with the pairing
    Nonce r{};
    SharedSecret z{};     // set at the reveal
    Digest transcript{};  // set at the reveal
    bool revealed = false;
    Nonce nc{};
    // Remembered because a valid PAIR_CONFIRM can come before the user has answered.
    bool confirmed = false;
};

PairingHost::PairingHost(ControlState& control) : control_(control) {}
PairingHost::~PairingHost() = default;

// The open window is checked here and not in the later steps; an attempt already begun is bounded
// by its own time limit.
void PairingHost::on_pair_request(ByteView datagram, const SocketAddress& from, Instant now, DatagramSink& sink) {
    if (!control_.pairing_open(now)) return;
    auto request = parse_pair_request(datagram);
    if (!request) return;

    if (pending_) {
        // The headset did not get our commitment: the same one again, never a new one.
        if (pending_->peer == from && pending_->pc == request->pc) {
            sink.send_to(pending_->commit_message, from);
            return;
        }
        // The user is being asked about another headset.
        if (!pending_->expired(now) && pending_->revealed && !pending_->done_message) return;
    }

    auto key_pair = EcdhKeyPair::generate();
    if (!key_pair) return;
    auto ph = export_public_key(*key_pair);
    if (!ph) return;
    auto r = random_array<16>();
    if (!r) return;
    // Binds the host to r and its public key before it has seen the headset's nonce, so r cannot
    // be chosen afterwards to steer the code.
    auto commitment = pairing_commitment(*r, *ph, request->pc);
    if (!commitment) {
        wipe(*r);
        return;
    }
    const HostId host_id = control_.with_store([](HeadsetStore& store) { return store.host_id; });

    auto next = std::make_unique<Pending>(std::move(*key_pair));
    next->commit_message = build_pair_commit(*ph, *commitment, host_id, host_name());
    sink.send_to(next->commit_message, from);
    next->name = std::move(request->name);
    next->started = now;
    next->peer = from;
    next->pc = request->pc;
    next->r = *r;
    wipe(*r);
    pending_ = std::move(next);  // the previous pairing, if any, goes with its key pair
}

void PairingHost::on_pair_nonce(ByteView datagram, const SocketAddress& from, Instant /*now*/, DatagramSink& sink) {
    if (!pending_) return;
    const auto nonce = parse_pair_nonce(datagram);
    if (!nonce) return;
    Pending& pairing = *pending_;
    if (!(pairing.peer == from) || nonce->pc != pairing.pc || pairing.done_message) return;

    if (pairing.revealed) {
        // Only the same nonce gets the reveal again. With r now sent, another nonce would mean
        // another code than the one the user was shown.
        if (nonce->nc == pairing.nc) sink.send_to(pairing.reveal_message, from);
        return;
    }

    const HostId host_id = control_.with_store([](HeadsetStore& store) { return store.host_id; });
    auto z = ecdh_shared_secret(pairing.key_pair, pairing.pc);
    const auto ph = export_public_key(pairing.key_pair);
    if (!z || !ph) {
        // A headset key off the curve is the network's doing and dropped quietly; any other
        // failure is this host's own (its crypto backend) and is said once.
        const CryptoError& failure = !z ? z.error() : ph.error();
        if (!(failure == crypto_errors::kInvalidPublicKey)) {
            log_line(format("pairing with {} failed: {}", pairing.name, failure.message));
        }
        if (z) wipe(*z);
        pending_.reset();
        return;
    }
    const auto code = pairing_code(pairing.pc, *ph, nonce->nc, pairing.r);
    const auto transcript = pairing_transcript(pairing.pc, *ph, nonce->nc, pairing.r, host_id);
    // The attempt stays unrevealed here, so a repeated PAIR_NONCE computes everything afresh.
    if (!code || !transcript) {
        wipe(*z);
        return;
    }

    pairing.revealed = true;
    pairing.nc = nonce->nc;
    pairing.z = *z;
    wipe(*z);
    pairing.transcript = *transcript;
    pairing.reveal_message = build_pair_reveal(PairRevealMessage{pairing.r});
    sink.send_to(pairing.reveal_message, from);

    control_.pairing_attempts.fetch_add(1);
    log_line(format("pairing request from {} ({}), code {:06}", pairing.name, to_string(from), *code));
    if (const PairingPrompt& prompt = control_.pairing_prompt()) {
        prompt(pairing.name, pairing.decision, *code);
    }
}

void PairingHost::on_pair_confirm(ByteView datagram, const SocketAddress& from, Instant now, DatagramSink& sink) {
    if (!pending_) return;
    const auto confirm = parse_pair_confirm(datagram);
    if (!confirm) return;
    Pending& pairing = *pending_;
    if (!(pairing.peer == from) || confirm->pc != pairing.pc || !pairing.revealed) return;

    // A match shows that the headset reached the same shared secret and transcript; without one
    // the datagram is dropped and the attempt goes on.
    const auto expected = headset_confirmation(pairing.z, pairing.transcript);
    if (!expected || !macs_equal(*expected, confirm->m1)) return;

    pairing.confirmed = true;
    // Answers a repeat after completion. On the first confirmation there is no done_message yet,
    // and progress below may send it.
    if (pairing.done_message) sink.send_to(*pairing.done_message, from);
    progress(now, sink);
}

void PairingHost::progress(Instant now, DatagramSink& sink) {
    if (!pending_) return;
    Pending& pairing = *pending_;
    if (pairing.expired(now)) {
        pending_.reset();
        return;
    }
    if (pairing.done_message || !pairing.revealed) return;

    const PairingAnswer answer = pairing.decision->get();
    if (answer == PairingAnswer::Pending) return;

    // Resetting pending_ destroys what `pairing` refers to, so the datagram is sent first and
    // every caller must return straight after refuse. The log text is a finished string by then,
    // not a view into the attempt.
    const auto refuse = [&](std::string_view log_text) {
        log_line(log_text);
        sink.send_to(build_pair_refused(), pairing.peer);
        pending_.reset();
    };

    // A refusal takes effect at once, without waiting for the headset's confirmation; only
    // acceptance needs both.
    if (answer != PairingAnswer::Accepted) {
        refuse(format("pairing with {} refused on the PC", pairing.name));
        return;
    }
    if (!pairing.confirmed) return;  // the headset's PAIR_CONFIRM is still to come

    auto key = derive_pairing_key(pairing.z, pairing.transcript);
    if (!key) {
        refuse(format("pairing failed: {}", key.error().message));
        return;
    }
    // The entry is saved before the headset hears its id, so PAIR_DONE never names a headset the
    // file failed to take.
    const auto id = control_.with_store([&](HeadsetStore& store) { return add(store, pairing.name, *key); });
    wipe(*key);
    if (!id) {
        refuse(format("pairing failed: {}", id.error().message));
        return;
    }
    const auto m2 = host_completion(pairing.z, *id, pairing.transcript);
    if (!m2) {
        // The headset would never learn its id: take the entry back out rather than keep a key
        // that nobody holds.
        (void)control_.with_store([&](HeadsetStore& store) { return remove(store, *id); });
        refuse(format("pairing failed: {}", m2.error().message));
        return;
    }

    // Kept so that a repeated PAIR_CONFIRM gets the same id; its presence also stops progress from
    // adding the headset twice.
    pairing.done_message = build_pair_done(PairDoneMessage{*id, *m2});
    sink.send_to(*pairing.done_message, pairing.peer);
    pairing.done_at = now;
    control_.cancel_pairing();
    log_line(format("{} paired", pairing.name));
}

void PairingHost::drop() { pending_.reset(); }

bool PairingHost::has_pending() const { return pending_ != nullptr; }

}  // namespace veilcast
