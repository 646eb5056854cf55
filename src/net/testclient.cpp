/*
 * Plays the headset's end of a session over one UDP socket, from agreeing on a key to storing the
 * received video. run_test_client sets the order: the host address selects the socket's family,
 * the pairing supplies the key for connecting, and the resulting session ciphers move into a
 * ClientStream. Pairing messages go unsealed through exchange, which resends until an answer or a
 * deadline; once a WELCOME is accepted, datagrams are sealed and opened with the session ciphers.
 * ClientStream holds the timers, counters and frame assembly, while receive_stream owns the loop
 * around it, the output file and the closing BYE.
 */
#include "net/testclient.hpp"

#include <algorithm>
#include <utility>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "net/crypto.hpp"

namespace veilcast {

namespace {

constexpr Duration kAnswerWait = std::chrono::milliseconds(250);
// Bounds how long one receive can block, and so how late the loops notice a deadline or a report
// that has fallen due.
constexpr std::uint32_t kClientReceiveTimeoutMs = 50;
constexpr Duration kReportInterval = std::chrono::milliseconds(250);
constexpr Duration kKeyframeRequestInterval = std::chrono::milliseconds(100);
// Index of the byte holding the length of the host's name, so a commit needs at least 115 bytes
// before that byte may be read.
constexpr std::size_t kPairCommitNameLengthOffset = 114;
constexpr std::size_t kStatusLineMinSize = 10;  // width, height, rate and codec are read
constexpr std::uint8_t kVideoKeyFrameFlag = 0x01;

Error crypto_error(const CryptoError& error) { return error.to_error(); }

// The host's address as the client knows it: IP and port (the scope a reply carries is the
// kernel's, not part of what the user typed).
bool from_host(const SocketAddress& from, const SocketAddress& host) {
    return from.ip == host.ip && from.port == host.port;
}

// Clears the current contents only, through secure_zero because an ordinary fill of memory that is
// about to die may be optimised away. The size is passed on as a byte count, so T must be a
// container of bytes.
template <class T>
void wipe(T& secret) {
    secure_zero(secret.data(), secret.size());
}

}  // namespace

void print_to_stdout(std::string_view line) { write_stdout(line); }

// ---- Pairing file --------------------------------------------------------------------------

Status write_pairing_file(const std::string& path, const ClientPairing& pairing) {
    Bytes image;
    // Reserving all 64 bytes first keeps the buffer from growing while it is filled; a
    // reallocation would leave a freed copy of the key that the wipe below cannot reach.
    image.reserve(kPairingFileSize);
    ByteWriter writer(image);
    // The order and sizes (16 + 16 + 32 = 64 bytes) are the file format and must match
    // read_pairing_file.
    writer.bytes(pairing.host_id);
    writer.bytes(pairing.headset_id);
    writer.bytes(pairing.key);
    // Written to a new owner-only temporary beside the target and renamed over it: the key
    // never lands in a stale temporary or behind a link, and a failed write leaves the old
    // pairing intact.
    Status written = write_file_atomically(path, path + ".tmp", image, Privacy::OwnerOnly);
    wipe(image);
    return written;
}

Result<ClientPairing> read_pairing_file(const std::string& path) {
    auto contents = read_file(path);
    if (!contents) {
        // The file layer's text already starts with "{path}: ".
        std::string system_text = contents.error().message;
        const std::string prefix = path + ": ";
        // Removes the path so that it does not appear twice: "p.bin: not found" becomes "not
        // found" before the message below puts the path in front again.
        if (system_text.compare(0, prefix.size(), prefix) == 0) system_text.erase(0, prefix.size());
        return make_error(format("{}: {} (pair first with --pair)", path, system_text));
    }
    Bytes& image = *contents;
    // This exact check is what allows the three reads below to be dereferenced untested: 16 + 16 +
    // 32 bytes use up the 64 precisely.
    if (image.size() != kPairingFileSize) {
        wipe(image);
        return make_error(format("{}: bad pairing file", path));
    }
    ByteReader reader(image);
    ClientPairing pairing;
    pairing.host_id = *reader.array<16>();
    pairing.headset_id = *reader.array<16>();
    pairing.key = *reader.array<32>();
    // The pairing has its own copy of the key by now, which its destructor clears; the file image
    // has to be cleared here.
    wipe(image);
    return pairing;
}

// ---- Socket and clear exchanges -------------------------------------------------------------

Result<UdpSocket> open_client_socket(const SocketAddress& host) {
    // The wildcard of the host's own family, so that an IPv6 host is reachable too.
    SocketAddress local;
    if (host.ip.is_v6()) {
        local.ip.family = IpAddress::Family::V6;
    } else {
        local.ip = IpAddress::v4(0, 0, 0, 0);
    }
    auto socket = UdpSocket::bind(local);
    if (!socket) return std::move(socket).take_error();
    // IPv6 has no broadcast, so the option is requested for IPv4 sockets only.
    if (!host.ip.is_v6()) {
        if (Status broadcast = socket->allow_broadcast(); !broadcast) {
            return std::move(broadcast).take_error();
        }
    }
    // Without a time-out a silent host would block receive for good, and none of the deadlines in
    // the loops that use this socket would be checked.
    if (Status timeout = socket->set_receive_timeout_ms(kClientReceiveTimeoutMs); !timeout) {
        return std::move(timeout).take_error();
    }
    return socket;
}

// The outer loop sends and the inner one listens. Because the outer test comes last, the message
// goes out once even when the limit is zero. A failed send ends the exchange at once, unlike in
// connect_to_host, where it costs one try.
Result<ClearAnswer> exchange(UdpSocket& socket, const SocketAddress& host, ByteView message, std::uint8_t expected_type,
                             Duration limit) {
    const Instant end = now() + limit;
    std::array<std::uint8_t, kDatagramBufferSize> buffer{};
    do {
        if (!socket.send_to(message, host)) {
            return make_error(format("sendto {} failed", to_string(host)));
        }
        // The last round is cut at the overall limit. With a limit of 600 ms, sends happen at
        // about 0, 250 and 500 ms, and the third round listens for only 100 ms.
        const Instant round_end = std::min(now() + kAnswerWait, end);
        while (now() < round_end) {
            const auto received = socket.receive(buffer);
            // The length is tested before the header bytes because the buffer is not cleared
            // between receives: after a shorter datagram, buffer[0] and buffer[1] could still hold
            // an earlier one's values.
            if (!received || received->length < 2 || buffer[1] != kProtocolVersion) continue;
            // A refusal ends the exchange immediately instead of being ignored like other
            // unexpected types, since otherwise the request would be repeated until the limit.
            if (buffer[0] == kTypePairRefused) return make_error("pairing refused on the PC");
            if (buffer[0] != expected_type) continue;
            return ClearAnswer{Bytes(buffer.begin(), buffer.begin() + received->length), received->from};
        }
    } while (now() < end);
    return make_error(format("no answer (type {})", expected_type));
}

// ---- Pairing -------------------------------------------------------------------------------

namespace {

// The steps after the key pair exists; the caller destroys the key pair whatever happens.
Result<ClientPairing> run_pairing(UdpSocket& socket, const SocketAddress& host, const PairingLimits& limits,
                                  const LinePrinter& print, const EcdhKeyPair& key_pair) {
    auto exported = export_public_key(key_pair);
    if (!exported) return crypto_error(exported.error());
    const PublicKey pc = *exported;

    print("pairing: waiting for the host (open pairing on the PC)...\n");

    auto commit_answer =
        exchange(socket, host, build_pair_request(pc, kTestClientName), kTypePairCommit, limits.commit);
    if (!commit_answer) return std::move(commit_answer).take_error();
    const Bytes& commit_bytes = commit_answer->datagram;
    if (commit_bytes.size() <= kPairCommitNameLengthOffset) return make_error("bad PAIR_COMMIT");
    const std::size_t name_length = commit_bytes[kPairCommitNameLengthOffset];
    // The length must match exactly, so both a truncated name and trailing bytes are refused: a
    // name of 5 bytes needs kPairCommitBaseSize + 5.
    if (name_length > 32 || commit_bytes.size() != kPairCommitBaseSize + name_length) {
        return make_error("bad host name");
    }
    const auto commit = parse_pair_commit(commit_bytes);
    if (!commit) return make_error("bad PAIR_COMMIT");

    // This nonce is sent only after the commitment has arrived. The host is then already bound to
    // its own nonce r and cannot choose it to suit this one, which would let it steer the code
    // that both sides show.
    auto nc = random_array<16>();
    if (!nc) return crypto_error(nc.error());

    auto reveal_answer =
        exchange(socket, host, build_pair_nonce(PairNonceMessage{pc, *nc}), kTypePairReveal, limits.reveal);
    if (!reveal_answer) return std::move(reveal_answer).take_error();
    if (reveal_answer->datagram.size() != kPairRevealSize) return make_error("bad PAIR_REVEAL");
    const auto reveal = parse_pair_reveal(reveal_answer->datagram);
    if (!reveal) return make_error("bad PAIR_REVEAL");
    const Nonce& r = reveal->r;

    // Recomputes the commitment from the revealed r, the host's public key and this side's key. A
    // mismatch means that one of them is not what the host committed to, and pairing stops before
    // a shared secret is computed.
    auto expected_commitment = pairing_commitment(r, commit->ph, pc);
    if (!expected_commitment) return crypto_error(expected_commitment.error());
    if (!macs_equal(*expected_commitment, commit->commitment)) {
        return make_error("host broke its commitment: possible man-in-the-middle, pairing aborted");
    }

    auto z = ecdh_shared_secret(key_pair, commit->ph);
    if (!z) return crypto_error(z.error());
    // Clears the shared secret on each return below, the error returns included. It refers to the
    // value inside z, so z must stay where it is; being declared later, the guard is destroyed
    // first, while that value still exists.
    struct WipeOnExit {
        SharedSecret& secret;
        ~WipeOnExit() { wipe(secret); }
    } wipe_z{*z};

    // The code depends on both public keys and both nonces, so a key swapped on the way would show
    // up as differing codes on the two sides.
    auto code = pairing_code(pc, commit->ph, *nc, r);
    if (!code) return crypto_error(code.error());
    auto transcript = pairing_transcript(pc, commit->ph, *nc, r, commit->host_id);
    if (!transcript) return crypto_error(transcript.error());

    // Splits the code into two groups of three digits with leading zeros: 42007 gives 42 and 7,
    // printed as "042 007".
    print(format("pairing with {}: code {:03} {:03} (test client accepts automatically)\n", commit->name, *code / 1000,
                 *code % 1000));

    // Computed from the shared secret and the transcript, so the host can check that this side
    // reached the same secret over the same messages.
    auto m1 = headset_confirmation(*z, *transcript);
    if (!m1) return crypto_error(m1.error());
    auto done_answer =
        exchange(socket, host, build_pair_confirm(PairConfirmMessage{pc, *m1}), kTypePairDone, limits.done);
    if (!done_answer) return std::move(done_answer).take_error();
    if (done_answer->datagram.size() != kPairDoneSize) return make_error("bad PAIR_DONE");
    const auto done = parse_pair_done(done_answer->datagram);
    if (!done) return make_error("bad PAIR_DONE");
    // The headset id arrives in PAIR_DONE itself and goes into this MAC, so a changed id fails the
    // comparison below and never gets into the pairing.
    auto m2 = host_completion(*z, done->headset_id, *transcript);
    if (!m2) return crypto_error(m2.error());
    if (!macs_equal(*m2, done->m2)) return make_error("bad PAIR_DONE authentication");

    // The long-term key is derived only once the host's MAC has matched, so a failed pairing
    // yields no key to store.
    auto key = derive_pairing_key(*z, *transcript);
    if (!key) return crypto_error(key.error());
    ClientPairing pairing{commit->host_id, done->headset_id, *key};
    // The pairing keeps its own copy and clears that one itself; this local copy needs its own
    // wipe.
    wipe(*key);
    return pairing;
}

}  // namespace

Result<ClientPairing> pair_with_host(UdpSocket& socket, const SocketAddress& host, const PairingLimits& limits,
                                     const LinePrinter& print) {
    auto key_pair = EcdhKeyPair::generate();
    if (!key_pair) return crypto_error(key_pair.error());
    return run_pairing(socket, host, limits, print, *key_pair);
}

Result<ClientPairing> pair_and_save(UdpSocket& socket, const SocketAddress& host, const std::string& path,
                                    const PairingLimits& limits, const LinePrinter& print) {
    auto pairing = pair_with_host(socket, host, limits, print);
    if (!pairing) return pairing;
    // Success is printed only after the file has been written; a failed write makes the whole call
    // fail, even though the exchange with the host succeeded.
    if (Status written = write_pairing_file(path, *pairing); !written) {
        return std::move(written).take_error();
    }
    print(format("paired, saved to {}\n", path));
    return pairing;
}

// ---- Connecting ----------------------------------------------------------------------------

Result<Connection> connect_to_host(UdpSocket& socket, const SocketAddress& host, const ClientPairing& pairing,
                                   const LinePrinter& print, const ConnectTries& tries) {
    // One nonce, and so one HELLO, serves all the tries. A WELCOME that answers an earlier try but
    // arrives during a later one therefore still yields matching keys.
    auto nc = random_array<16>();
    if (!nc) return crypto_error(nc.error());
    auto mac = hello_mac(pairing.key, pairing.headset_id, *nc);
    if (!mac) return crypto_error(mac.error());
    const Bytes hello = build_hello(HelloMessage{pairing.headset_id, *nc, *mac});

    std::array<std::uint8_t, kDatagramBufferSize> buffer{};
    for (int attempt = 0; attempt < tries.count; ++attempt) {
        // A failed send is one lost try, like a lost datagram.
        (void)socket.send_to(hello, host);
        // With the default ConnectTries the whole attempt lasts about 20 x 250 ms = 5 s.
        const Instant try_end = now() + tries.wait;
        while (now() < try_end) {
            const auto received = socket.receive(buffer);
            if (!received) continue;
            const auto welcome = parse_welcome(ByteView(buffer.data(), received->length));
            if (!welcome) continue;
            // The ciphers and the expected MAC come from the pairing key, this side's nonce and
            // the nonce in this WELCOME, so they are derived anew for each candidate.
            auto setup = derive_session(pairing.key, *nc, welcome->nh);
            if (!setup) return crypto_error(setup.error());
            // A wrong MAC only discards this datagram and listening goes on, so a stray or forged
            // WELCOME cannot end the attempt or get its keys used.
            if (!macs_equal(setup->welcome_mac, welcome->mac)) continue;
            Connection connection{std::move(setup->ciphers), now()};
            // The first keep-alive at once: the host streams only once a datagram sealed with
            // the new keys proves that this side holds the pairing key.
            std::array<std::uint8_t, kSealOverhead> keep_alive{};
            // The buffer needs room for the overhead alone because the plaintext is empty. A
            // failure is not reported: ClientStream sends its next report 250 ms after
            // connected_at anyway.
            if (auto sealed = connection.ciphers.headset_to_host.seal(kTypeReport, ByteView{}, keep_alive)) {
                (void)socket.send_to(ByteView(keep_alive.data(), *sealed), host);
            }
            print(format("connected to {}\n", to_string(host)));
            return connection;
        }
    }
    return make_error("no WELCOME from server (not paired / revoked, firewall or server not running)");
}

// ---- Frame assembly ------------------------------------------------------------------------

FrameAssembler::Outcome FrameAssembler::add(ByteView plaintext) {
    Outcome outcome;
    if (plaintext.size() < kVideoHeaderSize) return outcome;
    const std::uint8_t* p = plaintext.data();
    // The header is little-endian: the frame number in bytes 0 to 3, the fragment index in 4 and
    // 5, the fragment count in 6 and 7, and the flags in byte 8.
    const std::uint32_t number = load_u32le(p);
    const std::uint16_t index = load_u16le(p + 4);
    const std::uint16_t count = load_u16le(p + 6);
    const bool key_frame = (p[8] & kVideoKeyFrameFlag) != 0;
    if (count == 0 || index >= count) return outcome;

    // If frame 7 has 2 of its 3 fragments when a fragment of frame 8 arrives, 7 is given up and
    // reported lost, and this same fragment goes on to start 8. Completed frames are withheld from
    // then on until a key frame completes.
    if (number_ && *number_ != number) {
        outcome.lost = true;
        number_.reset();
        waiting_for_key_frame_ = true;
    }
    if (!number_) {
        number_ = number;
        // Taken from whichever fragment arrives first, which need not be index 0; the flag in
        // later fragments of the frame is not consulted.
        key_frame_ = key_frame;
        slots_.assign(count, Slot{});
        present_ = 0;
    } else if (count != slots_.size()) {
        return outcome;  // the same frame cannot change its fragment count
    }

    // In bounds, because index < count was checked above and count equals the number of slots on
    // both paths to this line.
    Slot& slot = slots_[index];
    if (slot.present) return outcome;  // duplicate
    slot.present = true;
    slot.payload.assign(plaintext.begin() + kVideoHeaderSize, plaintext.end());
    // Only newly filled slots are counted, duplicates having returned already, so reaching the
    // number of slots means that no fragment is missing.
    if (++present_ < slots_.size()) return outcome;

    // Complete: the fragments in index order.
    const bool usable = key_frame_ || !waiting_for_key_frame_;
    // Forgetting the number marks the frame as finished, so that the next frame's first fragment
    // does not count it as lost.
    number_.reset();
    if (!usable) {
        slots_.clear();
        return outcome;
    }
    // The returned view points into this member, which is why it is valid only for a short time:
    // the next completed frame overwrites it.
    frame_.clear();
    for (const Slot& fragment : slots_) {
        frame_.insert(frame_.end(), fragment.payload.begin(), fragment.payload.end());
    }
    slots_.clear();
    waiting_for_key_frame_ = false;
    outcome.frame = ByteView(frame_);
    return outcome;
}

// ---- Stream --------------------------------------------------------------------------------

ClientStream::ClientStream(Connection connection, std::uint32_t frames_wanted, Limits limits)
    : ciphers_(std::move(connection.ciphers)),
      connected_at_(connection.connected_at),
      frames_wanted_(frames_wanted),
      limits_(limits),
      last_report_(connection.connected_at),
      last_valid_(connection.connected_at) {}

// An empty plaintext seals into kSealOverhead bytes, so the fixed buffer is enough.
void ClientStream::send_empty(DatagramSink& sink, const SocketAddress& host, std::uint8_t type) {
    std::array<std::uint8_t, kSealOverhead> datagram{};
    auto sealed = ciphers_.headset_to_host.seal(type, ByteView{}, datagram);
    if (!sealed) return;
    sink.send_to(ByteView(datagram.data(), *sealed), host);
}

void ClientStream::send_due(DatagramSink& sink, const SocketAddress& host, Instant now) {
    // The timer restarts whether or not the datagram got out, so a failed report is not retried
    // before the next interval.
    if (now - last_report_ >= kReportInterval) {
        send_empty(sink, host, kTypeReport);
        last_report_ = now;
    }
    // The first request goes out at once. If another loss follows 40 ms later, the flag stays set
    // and the request leaves on the first call at least 100 ms after the previous one.
    if (key_frame_wanted_ && (!last_keyframe_request_ || now - *last_keyframe_request_ >= kKeyframeRequestInterval)) {
        send_empty(sink, host, kTypeKeyframeRequest);
        last_keyframe_request_ = now;
        key_frame_wanted_ = false;
    }
}

ClientStream::Handled ClientStream::on_datagram(ByteView datagram, Instant now) {
    Handled handled;
    // Decrypts into the plaintext_ member, so each call overwrites the plaintext of the one
    // before.
    auto opened = ciphers_.host_to_headset.open(datagram, plaintext_);
    if (!opened) {
        ++counters_.rejected;
        return handled;
    }
    // Reached only by datagrams that opened successfully; rejected ones do not extend the silence
    // limit, so junk cannot keep a dead session going.
    last_valid_ = now;
    const ByteView plaintext(plaintext_.data(), opened->length);
    if (opened->type == kTypeVideo) {
        const FrameAssembler::Outcome outcome = assembler_.add(plaintext);
        // Tested separately from the frame below because one datagram can do both: a key frame of
        // a single fragment that arrives while an older frame is incomplete loses the old one and
        // completes the new.
        if (outcome.lost) {
            ++counters_.lost;
            key_frame_wanted_ = true;
        }
        if (outcome.frame) {
            ++counters_.frames;
            // Counts assembled video bytes only, without fragment headers or sealing overhead, so
            // the bit rate in the summary is lower than the traffic on the wire.
            counters_.bytes += outcome.frame->size();
            handled.frame = outcome.frame;
        }
    } else if (opened->type == kTypeStatus) {
        // A STATUS sent before the host's session described its stream says 0 x 0: the line
        // waits for the first one that describes a stream.
        if (!status_printed_ && plaintext.size() >= kStatusLineMinSize && load_u16le(plaintext.data()) != 0) {
            status_printed_ = true;
            const std::uint8_t* p = plaintext.data();
            handled.status_line = format("stream {}x{} @{} codec {}\n", load_u16le(p), load_u16le(p + 2), p[4], p[5]);
        }
        std::optional<std::string> host_error = parse_status_error(plaintext);
        if (host_error && host_error != host_error_) {
            handled.host_error_line = format("host error: {}\n", *host_error);
        }
        // Stored even when empty, so a STATUS without an error resets the memory: the sequence A,
        // A, none, A prints A twice.
        host_error_ = std::move(host_error);
    }
    return handled;
}

// Whichever comes first ends the stream: enough frames, the total time since connecting, or too
// long without a datagram that opened.
bool ClientStream::finished(Instant now) const {
    return counters_.frames >= frames_wanted_ || now - connected_at_ >= limits_.total ||
           now - last_valid_ >= limits_.silence;
}

void ClientStream::send_bye(DatagramSink& sink, const SocketAddress& host) { send_empty(sink, host, kTypeBye); }

// For example, 300 frames with 3,750,000 bytes in 5 s give 60.0 fps and 3,750,000 x 8 / 5 /
// 1,000,000 = 6.0 Mbps. A duration of zero gives 0.0 for both instead of a division by zero.
std::string summary_line(const StreamCounters& counters, double seconds) {
    const double fps = seconds > 0 ? static_cast<double>(counters.frames) / seconds : 0.0;
    const double mbps = seconds > 0 ? static_cast<double>(counters.bytes) * 8.0 / seconds / 1'000'000.0 : 0.0;
    return format("{} frames ({:.1} fps), {} lost, {} rejected packets, {:.1} Mbps\n", counters.frames, fps,
                  counters.lost, counters.rejected, mbps);
}

Result<StreamCounters> receive_stream(UdpSocket& socket, const SocketAddress& host, Connection connection,
                                      std::uint32_t frames_wanted, const std::optional<std::string>& out_path,
                                      const LinePrinter& print, ClientStream::Limits limits) {
    ClientStream stream(std::move(connection), frames_wanted, limits);
    SocketSink sink(socket);
    // Every return goes through here, so the host gets its BYE and the summary is printed even
    // when the output file fails.
    const auto finish = [&](std::optional<Error> error) -> Result<StreamCounters> {
        stream.send_bye(sink, host);
        const double seconds = std::chrono::duration<double>(now() - stream.connected_at()).count();
        print(summary_line(stream.counters(), seconds));
        if (error) return std::move(*error);
        return stream.counters();
    };

    if (out_path) {
        // Writing nothing creates or empties the file, because the loop below only appends; a path
        // that cannot be written is found before any video is awaited.
        if (Status created = write_file(*out_path, ByteView{}, Privacy::Default); !created) {
            return finish(std::move(created).take_error());
        }
    }

    std::array<std::uint8_t, kDatagramBufferSize> buffer{};
    while (frames_wanted > 0 && !stream.finished(now())) {
        // Comes before the receive, which may block for up to 50 ms, so due reports also go out
        // while the host is silent.
        stream.send_due(sink, host, now());
        const auto received = socket.receive(buffer);
        // Covers time-outs as well, which lead back to the finished check. Datagrams from other
        // addresses are dropped before they reach the cipher, so they do not appear in the
        // rejected count.
        if (!received || !from_host(received->from, host)) continue;
        const ClientStream::Handled handled = stream.on_datagram(ByteView(buffer.data(), received->length), now());
        if (handled.status_line) print(*handled.status_line);
        if (handled.host_error_line) print(*handled.host_error_line);
        // The frame is a view into the stream's own buffer and has to be written out before the
        // next on_datagram call.
        if (handled.frame && out_path) {
            const ByteView frame = *handled.frame;
            const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
            if (Status appended = append_to_file(*out_path, bytes, Privacy::Default); !appended) {
                return finish(std::move(appended).take_error());
            }
        }
    }
    return finish(std::nullopt);
}

// ---- Entry ---------------------------------------------------------------------------------

Status run_test_client(const TestClientOptions& options) { return run_test_client(options, print_to_stdout); }

Status run_test_client(const TestClientOptions& options, const LinePrinter& print) {
    auto host = parse_socket_address(options.server_address);
    if (!host) return std::move(host).take_error();
    auto socket = open_client_socket(*host);
    if (!socket) return std::move(socket).take_error();

    // The empty braces select the default PairingLimits. Both branches give the same result type,
    // so connecting does not depend on whether the pairing is new or loaded.
    auto pairing = options.pair ? pair_and_save(*socket, *host, options.store_path, {}, print)
                                : read_pairing_file(options.store_path);
    if (!pairing) return std::move(pairing).take_error();

    auto connection = connect_to_host(*socket, *host, *pairing, print);
    if (!connection) return std::move(connection).take_error();

    // The counters in the result are not used further, since receive_stream has already printed
    // them; only its error matters here.
    auto received = receive_stream(*socket, *host, std::move(*connection), options.frames, options.out_path, print);
    if (!received) return std::move(received).take_error();
    return {};
}

}  // namespace veilcast
