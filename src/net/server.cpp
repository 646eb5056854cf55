#include "net/server.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "net/devices.hpp"
#include "net/send_path.hpp"

namespace veilcast {

namespace {

struct KnownHeadset {
    PairingKey key{};
    std::string name;
};

}  // namespace

ReceiveLoop::ReceiveLoop(Endpoint& endpoint, ControlState& control, bool allow_public, InputSink* input,
                         GamepadSink* gamepads)
    : endpoint_(endpoint),
      control_(control),
      allow_public_(allow_public),
      input_(input),
      gamepads_(gamepads),
      clear_sink_(endpoint.socket()),
      pairing_(control) {
    pending_.reserve(kMaxPendingPeers);
}

ReceiveLoop::~ReceiveLoop() = default;

void ReceiveLoop::adopt_sinks(PeripheralSinks sinks) {
    // What the previous sinks hold is let go before they are destroyed.
    if (input_) input_->release_all();
    if (gamepads_ != nullptr) gamepads_->unplug_all();
    PeripheralSinks previous = std::move(owned_sinks_);
    owned_sinks_ = std::move(sinks);
    input_ = owned_sinks_.input.get();
    gamepads_ = owned_sinks_.gamepads.get();
}

bool ReceiveLoop::tick(Instant now) {
    if (stopped_) return false;
    if (auto offered = endpoint_.take_offered_sinks()) adopt_sinks(std::move(*offered));
    if (endpoint_.stop.load() || control_.quit.load()) {
        end_session("server stopping");
        pending_.clear();
        pairing_.drop();
        stopped_ = true;
        return false;
    }
    if (session_) {
        if (now - session_->last_authenticated > kSessionTimeout) {
            end_session("timeout");
            if (input_) input_->forget_mouse_totals();
        } else if (!last_status_ || now - *last_status_ > kStatusInterval) {
            (void)send_status(endpoint_);
            last_status_ = now;
        }
    }
    forget_expired_pending(now);
    if (control_.paused.load()) {
        if (session_) end_session("paused");
        pending_.clear();
    }
    pairing_.progress(now, clear_sink_);
    return true;
}

bool ReceiveLoop::receive_one(Instant now) {
    const auto received = endpoint_.socket().receive(datagram_);
    if (!received) return false;
    handle_datagram(ByteView(datagram_.data(), received->length), received->from, now);
    return true;
}

void ReceiveLoop::run() {
    while (tick(veilcast::now())) {
        // The socket's 100 ms receive time-out bounds the wait, so the ticks keep coming.
        const auto received = endpoint_.socket().receive(datagram_);
        if (!received) continue;
        handle_datagram(ByteView(datagram_.data(), received->length), received->from, veilcast::now());
    }
}

void ReceiveLoop::handle_datagram(ByteView datagram, const SocketAddress& from, Instant now) {
    if (datagram.size() < 2 || datagram.size() > kDatagramBufferSize) return;
    if (!allow_public_ && !is_allowed_source(from.ip)) return;
    if (is_protected_type(datagram[0])) {
        handle_protected(datagram, from, now);
    } else {
        handle_clear(datagram, from, now);
    }
}

void ReceiveLoop::handle_protected(ByteView datagram, const SocketAddress& from, Instant now) {
    // open refuses datagrams under 25 bytes and counters at or below the last accepted one
    // before decrypting, and advances the counter only when the tag holds.
    if (session_ && from == session_->peer) {
        if (const auto opened = session_->receive_cipher.open(datagram, plaintext_)) {
            session_->last_authenticated = now;
            handle_message(opened->type, ByteView(plaintext_.data(), opened->length));
            return;
        }
    }
    // A pending peer's first datagram sealed with its new keys makes it the session (and is
    // handled as the session's first message); the live session's own datagrams came first.
    for (PendingPeer& pending : pending_) {
        if (pending.peer != from) continue;
        if (const auto opened = pending.receive_cipher.open(datagram, plaintext_)) {
            start_session(std::move(pending), now);
            handle_message(opened->type, ByteView(plaintext_.data(), opened->length));
            return;
        }
    }
}

void ReceiveLoop::handle_message(std::uint8_t type, ByteView plaintext) {
    switch (type) {
        case kTypeInput: on_input(plaintext); break;
        case kTypeKeyframeRequest: endpoint_.key_frame_requested.store(true); break;
        case kTypeReport: on_report(plaintext); break;
        case kTypeBye:
            end_session("bye");
            if (input_) input_->forget_mouse_totals();
            break;
        case kTypeHeadsetState: on_headset_state(plaintext); break;
        case kTypeGamepad: on_gamepad(plaintext); break;
        default: break;  // a sign of life, nothing more
    }
}

void ReceiveLoop::on_input(ByteView plaintext) {
    if (!input_ || !parse_input(plaintext)) return;
    const auto ack = input_->on_input(plaintext);
    if (!ack) return;
    // The headset repeats its key events until they are acknowledged: tell it at once.
    endpoint_.key_ack.store(*ack);
    (void)send_status(endpoint_);
}

void ReceiveLoop::on_report(ByteView plaintext) {
    const ReportMessage report = parse_report(plaintext);
    if (report.counters) {
        endpoint_.set_loss_report(
            LossReport{report.counters->frames_received, report.counters->frames_lost, report.counters->third});
    }
    if (report.echo) {
        std::array<std::uint8_t, kPongSize> pong;
        const std::size_t size = write_pong(*report.echo, pong);
        (void)send_protected(endpoint_, kTypePong, ByteView(pong.data(), size));
    }
}

void ReceiveLoop::on_headset_state(ByteView plaintext) {
    const auto state = parse_headset_state(plaintext);
    if (!state) return;
    endpoint_.requested_width.store(state->requested_width);
    if (state->display_rate) endpoint_.display_rate.store(*state->display_rate);
    if (state->pointer) {
        endpoint_.headset_draws_pointer.store((state->pointer->flags & kHeadsetDrawsPointer) != 0);
        endpoint_.headset_pointer_serial.store(state->pointer->shape_serial);
    }
}

void ReceiveLoop::on_gamepad(ByteView plaintext) {
    const auto message = parse_gamepad(plaintext);
    if (!message) return;
    if (gamepads_ != nullptr) gamepads_->on_gamepad(*message);
    if (input_) input_->on_gamepad_mouse(plaintext);
}

void ReceiveLoop::handle_clear(ByteView datagram, const SocketAddress& from, Instant now) {
    // Every clear datagram counts, whatever its version, type or validity.
    if (!clear_limiter_.admit(from.ip, now)) return;
    if (datagram[1] != kProtocolVersion) return;
    switch (datagram[0]) {
        case kTypeHello: handle_hello(datagram, from, now); break;
        case kTypePairRequest: pairing_.on_pair_request(datagram, from, now, clear_sink_); break;
        case kTypePairNonce: pairing_.on_pair_nonce(datagram, from, now, clear_sink_); break;
        case kTypePairConfirm: pairing_.on_pair_confirm(datagram, from, now, clear_sink_); break;
        default: break;  // unused types and the host's own messages
    }
}

void ReceiveLoop::handle_hello(ByteView datagram, const SocketAddress& from, Instant now) {
    if (control_.paused.load()) return;
    const auto hello = parse_hello(datagram);
    if (!hello) return;
    // The headset sends its HELLO again when the WELCOME was lost: the same bytes from the
    // address they were answered to get the same WELCOME, and nothing changes.
    const auto same_hello = [&](const HelloBytes& kept) {
        return std::equal(datagram.begin(), datagram.end(), kept.begin(), kept.end());
    };
    if (session_ && from == session_->peer && same_hello(session_->hello)) {
        clear_sink_.send_to(session_->welcome, from);
        return;
    }
    for (const PendingPeer& pending : pending_) {
        if (pending.peer == from && same_hello(pending.hello)) {
            clear_sink_.send_to(pending.welcome, from);
            return;
        }
    }
    // One headset at a time: another address gets its turn only once the current one has been
    // silent for the whole timeout. The current peer may always handshake again.
    if (session_ && from != session_->peer && now - session_->last_authenticated < kSessionTimeout) {
        return;
    }

    const auto known = control_.with_store([&](HeadsetStore& store) -> std::optional<KnownHeadset> {
        const PairedHeadset* headset = find_headset(store, hello->headset_id);
        if (headset == nullptr) return std::nullopt;
        return KnownHeadset{headset->key, headset->name};
    });
    if (!known) return;
    const auto expected = hello_mac(known->key, hello->headset_id, hello->nc);
    if (!expected || !macs_equal(*expected, hello->mac)) return;

    // Nothing has changed yet: a failure here just drops the HELLO.
    const auto nh = random_array<16>();
    if (!nh) return;
    auto setup = derive_session(known->key, hello->nc, *nh);
    if (!setup) return;
    // A nonce seen in this run is never answered again (the resend above aside). Older
    // HELLOs and ones never accepted get their answer, but stay pending: only the key
    // holder can go on from there.
    if (!control_.hello_nonces.first_use(hello->headset_id, hello->nc)) return;

    Bytes welcome = build_welcome(WelcomeMessage{*nh, setup->welcome_mac});
    clear_sink_.send_to(welcome, from);
    // The first STATUS with the new cipher (its counter becomes 1), acknowledging no key yet;
    // the peer lock is not involved: the live session, if any, stays as it is.
    SessionCipher& send_cipher = setup->ciphers.host_to_headset;
    {
        std::array<std::uint8_t, kMaxStatusSize> status;
        const StreamInfo info = endpoint_.stream_info();
        const std::size_t size = write_status(stream_status(info, 0), info.host_error, status);
        (void)seal_and_send(endpoint_.socket(), send_cipher, from, kTypeStatus, ByteView(status.data(), size));
    }
    PendingPeer pending{from,
                        std::move(setup->ciphers.headset_to_host),
                        std::move(send_cipher),
                        known->name,
                        now,
                        {},
                        std::move(welcome)};
    std::copy(datagram.begin(), datagram.end(), pending.hello.begin());
    add_pending(std::move(pending));
}

void ReceiveLoop::add_pending(PendingPeer pending) {
    // Beside the others, also those of the same address: a replay sent from the headset's own
    // address just after its HELLO must not take the place of the headset's pending keys.
    if (pending_.size() == kMaxPendingPeers) {
        *std::min_element(pending_.begin(), pending_.end(), [](const PendingPeer& a, const PendingPeer& b) {
            return a.welcomed_at < b.welcomed_at;
        }) = std::move(pending);  // the oldest one's keys are destroyed
    } else {
        pending_.push_back(std::move(pending));
    }
}

void ReceiveLoop::forget_expired_pending(Instant now) {
    std::erase_if(pending_, [now](const PendingPeer& pending) { return now - pending.welcomed_at > kSessionTimeout; });
}

void ReceiveLoop::start_session(PendingPeer proven, Instant now) {
    // The other pending peers had their chance: the session is taken.
    pending_.clear();
    if (session_) end_session("new handshake");

    endpoint_.key_ack.store(0);  // as the first STATUS said
    {
        MutexLock lock(endpoint_.peer_lock());
        PeerRecord& peer = endpoint_.peer();
        peer.cipher.reset();  // the previous key is destroyed before the new one lands
        peer.cipher.emplace(std::move(proven.send_cipher));
        peer.address = proven.peer;
        ++peer.serial;
    }
    endpoint_.set_connected_name(proven.name);
    endpoint_.set_loss_report(LossReport{});
    if (!endpoint_.add_qos_flow(proven.peer)) {
        log_line("QoS: video priority not available on this network (stream unaffected)");
    }
    endpoint_.key_frame_requested.store(true);
    control_.bump();
    log_line(format("{} ({}) connected", proven.name, to_string(proven.peer)));

    session_.emplace(
        Session{proven.peer, std::move(proven.receive_cipher), now, proven.hello, std::move(proven.welcome)});
    // The periodic STATUS counts from the first one, sent with the WELCOME.
    last_status_ = proven.welcomed_at;
    if (input_) input_->forget_mouse_totals();
    // The new session numbers its key events from 0, as the acknowledgement sent says.
    if (input_) input_->start_session();
}

void ReceiveLoop::end_session(std::string_view reason) {
    if (session_) {
        log_line(format("client {} disconnected ({})", to_string(session_->peer), reason));
        session_.reset();  // destroys the receive key
    }
    if (input_) input_->release_all();
    if (gamepads_ != nullptr) gamepads_->unplug_all();
    endpoint_.remove_qos_flow();
    {
        MutexLock lock(endpoint_.peer_lock());
        endpoint_.peer().cipher.reset();
        endpoint_.peer().address.reset();
    }
    endpoint_.set_connected_name(std::nullopt);
    endpoint_.requested_width.store(0);
    endpoint_.display_rate.store(0);
    endpoint_.headset_draws_pointer.store(false);
    endpoint_.headset_pointer_serial.store(0);
    control_.bump();
}

Result<std::thread> start_receive_loop(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<ControlState> control,
                                       bool allow_public, PeripheralSinks sinks) {
    try {
        return std::thread([endpoint = std::move(endpoint), control = std::move(control), allow_public,
                            sinks = std::move(sinks)]() mutable {
            set_current_thread_name("rx");
            ReceiveLoop loop(*endpoint, *control, allow_public, nullptr, nullptr);
            loop.adopt_sinks(std::move(sinks));
            loop.run();
        });
    } catch (const std::system_error& error) {
        return make_error(format("cannot start the thread rx: {}", error.what()));
    }
}

}  // namespace veilcast
