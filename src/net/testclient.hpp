// The test client: plays the headset's part against a running host. With --pair it pairs and
// keeps the result in a 64-byte pairing file (HostId, HeadsetId, PairingKey; owner-only, since
// it holds the key); then it connects with HELLO/WELCOME, receives VIDEO frames and the first
// STATUS while sending keep-alives and key-frame requests, says BYE and prints a summary.
// Single-threaded and real-time; the steps are separate functions, and the stream's rules take
// `now` so that they can be driven without waiting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/testclient_options.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "net/datagram_sink.hpp"
#include "net/ids.hpp"
#include "net/protocol.hpp"
#include "net/udp.hpp"

namespace veilcast {

// Where progress lines go (each ends with '\n'): standard output unless a test listens.
using LinePrinter = std::function<void(std::string_view line)>;
void print_to_stdout(std::string_view line);

inline constexpr std::string_view kTestClientName = "veilcast test client";

// ---- Pairing file --------------------------------------------------------------------------

inline constexpr std::size_t kPairingFileSize = 64;

struct ClientPairing {
    HostId host_id{};
    HeadsetId headset_id{};
    PairingKey key{};
    ~ClientPairing() { secure_zero(key.data(), key.size()); }  // every copy forgets the key
    bool operator==(const ClientPairing&) const = default;
};

// Replaces the file with its 64 bytes, created readable and writable by the owner only (the
// previous file is replaced, not rewritten, so an older file's wider mode does not survive).
Status write_pairing_file(const std::string& path, const ClientPairing& pairing);
// "{path}: {system text} (pair first with --pair)" when unreadable, "{path}: bad pairing file"
// when not exactly 64 bytes.
Result<ClientPairing> read_pairing_file(const std::string& path);

// ---- Socket and clear exchanges -------------------------------------------------------------

// A UDP socket on the wildcard address of the host's family and a free port, with 8 MiB
// buffers, a 50 ms receive time-out and, for IPv4, broadcast allowed.
Result<UdpSocket> open_client_socket(const SocketAddress& host);

struct ClearAnswer {
    Bytes datagram;
    SocketAddress from;
};
// Sends `message`, waits up to 250 ms for an answer, and repeats until `limit` is over. An answer
// is a datagram of at least 2 bytes with version byte 2 and type `expected_type`; PAIR_REFUSED
// gives "pairing refused on the PC"; others are ignored. At the limit: "no answer (type N)".
Result<ClearAnswer> exchange(UdpSocket& socket, const SocketAddress& host, ByteView message, std::uint8_t expected_type,
                             Duration limit);

// ---- Pairing -------------------------------------------------------------------------------

// How long each step waits for the host: the user opens pairing, then compares the code.
struct PairingLimits {
    Duration commit = std::chrono::seconds(60);
    Duration reveal = std::chrono::seconds(10);
    Duration done = std::chrono::seconds(90);
};

// The whole pairing: PAIR_REQUEST, commitment, PAIR_NONCE, reveal checked against the
// commitment, code printed, PAIR_CONFIRM, PAIR_DONE checked; nothing is written here.
Result<ClientPairing> pair_with_host(UdpSocket& socket, const SocketAddress& host, const PairingLimits& limits,
                                     const LinePrinter& print);
// Pairs, writes the pairing file and prints "paired, saved to {path}".
Result<ClientPairing> pair_and_save(UdpSocket& socket, const SocketAddress& host, const std::string& path,
                                    const PairingLimits& limits, const LinePrinter& print);

// ---- Connecting ----------------------------------------------------------------------------

struct ConnectTries {
    int count = 20;
    Duration wait = std::chrono::milliseconds(250);
};

struct Connection {
    SessionCiphers ciphers;
    Instant connected_at;
};
// Sends HELLO up to `tries.count` times and takes the first WELCOME whose MAC proves the key,
// then sends an empty REPORT at once (the host streams once a sealed datagram proves the key).
// Prints "connected to {host}" once the session ciphers exist.
Result<Connection> connect_to_host(UdpSocket& socket, const SocketAddress& host, const ClientPairing& pairing,
                                   const LinePrinter& print, const ConnectTries& tries = {});

// ---- Receiving -----------------------------------------------------------------------------

// Reassembles VIDEO fragments into frames, one frame at a time. Until a key frame completes
// (and again after every loss) completed frames are dropped: the decoder could not use them.
class FrameAssembler {
public:
    struct Outcome {
        bool lost = false;              // the frame being assembled was abandoned (another frame began)
        std::optional<ByteView> frame;  // a counted frame, valid until the next call
    };
    // A VIDEO plaintext; ignored unless longer than 8 bytes with index < count and count > 0.
    Outcome add(ByteView plaintext);

    bool waiting_for_key_frame() const { return waiting_for_key_frame_; }

private:
    struct Slot {
        bool present = false;
        Bytes payload;
    };
    std::optional<std::uint32_t> number_;
    bool key_frame_ = false;
    std::vector<Slot> slots_;
    std::size_t present_ = 0;
    bool waiting_for_key_frame_ = true;
    Bytes frame_;
};

struct StreamCounters {
    std::uint64_t frames = 0;
    std::uint64_t lost = 0;
    std::uint64_t rejected = 0;
    std::uint64_t bytes = 0;
};

// The session's rules on the headset side: what to send when, what a datagram from the host
// means, and when the stream is over. Owns both session ciphers.
class ClientStream {
public:
    struct Limits {
        Duration total = std::chrono::seconds(60);   // since connecting
        Duration silence = std::chrono::seconds(3);  // without a valid datagram
    };
    ClientStream(Connection connection, std::uint32_t frames_wanted, Limits limits);
    explicit ClientStream(Connection connection, std::uint32_t frames_wanted)
        : ClientStream(std::move(connection), frames_wanted, Limits{}) {}

    // An empty REPORT every 250 ms; an empty KEYFRAME_REQUEST while one is wanted, at most one
    // per 100 ms. Seal or send errors drop the one datagram.
    void send_due(DatagramSink& sink, const SocketAddress& host, Instant now);

    struct Handled {
        std::optional<ByteView> frame;  // a counted frame, valid until the next call
        // "stream WxH @R codec C\n", the first time a STATUS describes a stream (W not 0)
        std::optional<std::string> status_line;
        // "host error: {text}\n" when a STATUS carries another error than the last one did.
        std::optional<std::string> host_error_line;
    };
    // A datagram that came from the host's address.
    Handled on_datagram(ByteView datagram, Instant now);

    bool finished(Instant now) const;
    // The empty BYE that ends the session.
    void send_bye(DatagramSink& sink, const SocketAddress& host);

    const StreamCounters& counters() const { return counters_; }
    bool key_frame_wanted() const { return key_frame_wanted_; }
    Instant connected_at() const { return connected_at_; }

private:
    void send_empty(DatagramSink& sink, const SocketAddress& host, std::uint8_t type);

    SessionCiphers ciphers_;
    Instant connected_at_;
    std::uint32_t frames_wanted_;
    Limits limits_;
    StreamCounters counters_;
    FrameAssembler assembler_;
    bool key_frame_wanted_ = false;
    bool status_printed_ = false;
    std::optional<std::string> host_error_;
    Instant last_report_;
    std::optional<Instant> last_keyframe_request_;
    Instant last_valid_;
    std::array<std::uint8_t, kDatagramBufferSize> plaintext_{};
};

// "{} frames ({:.1} fps), {} lost, {} rejected packets, {:.1} Mbps\n" over `seconds`.
std::string summary_line(const StreamCounters& counters, double seconds);

// Receives until the stream is finished (nothing when no frames are wanted), appending counted
// frames to `out_path` (created or truncated first), then sends BYE and prints the summary.
// Datagrams from any other address than `host` (another port included) are not looked at.
Result<StreamCounters> receive_stream(UdpSocket& socket, const SocketAddress& host, Connection connection,
                                      std::uint32_t frames_wanted, const std::optional<std::string>& out_path,
                                      const LinePrinter& print, ClientStream::Limits limits = {});

// ---- Entry ---------------------------------------------------------------------------------

// --test-client: the address, pairing or the pairing file, connecting, receiving. The first
// error ends the run.
Status run_test_client(const TestClientOptions& options);
Status run_test_client(const TestClientOptions& options, const LinePrinter& print);

}  // namespace veilcast
