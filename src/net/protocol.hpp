// The wire protocol between the host and a headset, as pure functions over bytes: message types
// and sizes, builders and parsers of the clear handshake and pairing messages, the plaintext
// layouts of the protected messages, and the key schedule (pairing values, HELLO/WELCOME MACs,
// session keys and the two session ciphers). Clear messages are built as byte vectors (they are
// handshake-only); protected plaintexts are written into the caller's buffer. Parsers answer
// nothing for a wrong type, version or size; they never read past the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "net/crypto.hpp"
#include "net/ids.hpp"

namespace veilcast {

using Nonce = std::array<std::uint8_t, 16>;  // nc, nh and the pairing value r

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::size_t kDatagramBufferSize = 1500;
// Byte 0 below this value is a clear message (type, version, ...), at or above it a protected one
// (type, counter, ciphertext, tag).
inline constexpr std::uint8_t kFirstProtectedType = 0x10;

inline bool is_protected_type(std::uint8_t type) { return type >= kFirstProtectedType; }

// Clear message types.
inline constexpr std::uint8_t kTypeHello = 1;
inline constexpr std::uint8_t kTypeWelcome = 2;
inline constexpr std::uint8_t kTypePairRequest = 5;
inline constexpr std::uint8_t kTypePairCommit = 6;
inline constexpr std::uint8_t kTypePairNonce = 7;
inline constexpr std::uint8_t kTypePairReveal = 8;
inline constexpr std::uint8_t kTypePairConfirm = 9;
inline constexpr std::uint8_t kTypePairDone = 10;
inline constexpr std::uint8_t kTypePairRefused = 11;

// Protected message types, host to headset.
inline constexpr std::uint8_t kTypeVideo = 0x10;
inline constexpr std::uint8_t kTypeStatus = 0x11;
inline constexpr std::uint8_t kTypeFec = 0x12;
inline constexpr std::uint8_t kTypePong = 0x13;
inline constexpr std::uint8_t kTypeAudio = 0x14;
inline constexpr std::uint8_t kTypeRumble = 0x15;
inline constexpr std::uint8_t kTypePointer = 0x16;
inline constexpr std::uint8_t kTypePointerShape = 0x17;
// Protected message types, headset to host.
inline constexpr std::uint8_t kTypeInput = 0x20;
inline constexpr std::uint8_t kTypeKeyframeRequest = 0x21;
inline constexpr std::uint8_t kTypeReport = 0x22;
inline constexpr std::uint8_t kTypeBye = 0x23;
inline constexpr std::uint8_t kTypeHeadsetState = 0x24;
inline constexpr std::uint8_t kTypeGamepad = 0x25;

// Clear message sizes (whole datagrams). Named messages add their name's byte count L.
inline constexpr std::size_t kHelloSize = 66;
inline constexpr std::size_t kWelcomeSize = 50;
inline constexpr std::size_t kPairRequestBaseSize = 67;
inline constexpr std::size_t kPairCommitBaseSize = 115;
inline constexpr std::size_t kPairNonceSize = 82;
inline constexpr std::size_t kPairRevealSize = 18;
inline constexpr std::size_t kPairConfirmSize = 98;
inline constexpr std::size_t kPairDoneSize = 50;
inline constexpr std::size_t kPairRefusedSize = 2;

// Protected plaintext sizes.
inline constexpr std::size_t kInputBaseSize = 19;  // without key events
inline constexpr std::size_t kInputKeyEventSize = 5;
inline constexpr std::size_t kMaxInputKeyEvents = 32;
inline constexpr std::size_t kReportCountersSize = 12;  // the three counters are read
inline constexpr std::size_t kReportEchoSize = 20;      // the echo is answered with a PONG
inline constexpr std::size_t kHeadsetStateMinSize = 2;
inline constexpr std::size_t kHeadsetStateRateSize = 3;     // the display rate is read
inline constexpr std::size_t kHeadsetStatePointerSize = 8;  // pointer flag and serial are read
inline constexpr std::size_t kGamepadMinSize = 16;
inline constexpr std::size_t kGamepadMouseSize = 24;  // relative-mouse totals are read
inline constexpr std::size_t kStatusSize = 16;
inline constexpr std::size_t kPongSize = 8;
inline constexpr std::size_t kRumbleSize = 3;
inline constexpr std::size_t kPointerSize = 9;
inline constexpr std::size_t kPointerShapeHeaderSize = 20;
inline constexpr std::size_t kMaxPointerShapePiece = 1200;
// Media plaintexts, laid out by the media send path.
inline constexpr std::size_t kVideoHeaderSize = 9;
inline constexpr std::size_t kMaxFragmentPayload = 1200;
inline constexpr std::size_t kFecSize = 1214;
inline constexpr std::size_t kAudioHeaderSize = 12;

// Nonce prefixes of the two directions of a session.
inline constexpr std::uint32_t kHostToHeadsetNoncePrefix = 0x53430001;
inline constexpr std::uint32_t kHeadsetToHostNoncePrefix = 0x53430002;

// ---- MAC comparison ------------------------------------------------------------------------

// True when `received` is exactly the 32 bytes of `expected`; every byte is compared, whatever
// the first difference, so the time taken tells nothing about where it is.
bool macs_equal(const Digest& expected, ByteView received);

// ---- Pairing values -----------------------------------------------------------------------

// C = HMAC(r; label ‖ Ph ‖ Pc), sent in PAIR_COMMIT before r is revealed.
CryptoResult<Digest> pairing_commitment(const Nonce& r, const PublicKey& ph, const PublicKey& pc);
// The six-digit comparison code 0..999999 from (Pc, Ph, nc, r).
CryptoResult<std::uint32_t> pairing_code(const PublicKey& pc, const PublicKey& ph, const Nonce& nc, const Nonce& r);
// "866 859": the code as the user compares it (two groups of three digits).
std::string code_dialog_text(std::uint32_t code);
// "866859": the code in the log (six digits, leading zeros kept).
std::string code_log_text(std::uint32_t code);
// Transcript digest T over (Pc, Ph, nc, r, HostId).
CryptoResult<Digest> pairing_transcript(const PublicKey& pc, const PublicKey& ph, const Nonce& nc, const Nonce& r,
                                        const HostId& host_id);
// M1, the headset's proof that it holds Z.
CryptoResult<Digest> headset_confirmation(const SharedSecret& z, const Digest& transcript);
// K, the long-term key both sides keep.
CryptoResult<PairingKey> derive_pairing_key(const SharedSecret& z, const Digest& transcript);
// M2, the host's proof, binding the HeadsetId it has just assigned.
CryptoResult<Digest> host_completion(const SharedSecret& z, const HeadsetId& headset_id, const Digest& transcript);

// ---- Session values -----------------------------------------------------------------------

CryptoResult<Digest> hello_mac(const PairingKey& key, const HeadsetId& headset_id, const Nonce& nc);
CryptoResult<Digest> welcome_mac(const PairingKey& key, const Nonce& nc, const Nonce& nh);
CryptoResult<Digest> session_secret(const PairingKey& key, const Nonce& nc, const Nonce& nh);

struct SessionKeys {
    std::array<std::uint8_t, 32> host_to_headset{};
    std::array<std::uint8_t, 32> headset_to_host{};
};
CryptoResult<SessionKeys> derive_session_keys(const Digest& secret);

// Both directions of one session. The host seals with `host_to_headset` and opens with
// `headset_to_host`; the headset does the reverse. Both counters start at 0.
struct SessionCiphers {
    SessionCipher host_to_headset;
    SessionCipher headset_to_host;
};

// Everything one accepted HELLO yields: the WELCOME MAC and the two ciphers. The session secret
// and the raw keys do not outlive the call.
struct SessionSetup {
    Digest welcome_mac{};
    SessionCiphers ciphers;
};
CryptoResult<SessionSetup> derive_session(const PairingKey& key, const Nonce& nc, const Nonce& nh);

// ---- Clear messages -----------------------------------------------------------------------

struct HelloMessage {
    HeadsetId headset_id{};
    Nonce nc{};
    Digest mac{};
};
struct WelcomeMessage {
    Nonce nh{};
    Digest mac{};
};
struct PairRequestMessage {
    PublicKey pc{};
    std::string name;  // cleaned by the name rules
};
struct PairCommitMessage {
    PublicKey ph{};
    Digest commitment{};
    HostId host_id{};
    std::string name;  // cleaned by the name rules
};
struct PairNonceMessage {
    PublicKey pc{};
    Nonce nc{};
};
struct PairRevealMessage {
    Nonce r{};
};
struct PairConfirmMessage {
    PublicKey pc{};
    Digest m1{};
};
struct PairDoneMessage {
    HeadsetId headset_id{};
    Digest m2{};
};

// Names are written as their first at most 32 bytes, cut at a character boundary.
Bytes build_hello(const HelloMessage& message);
Bytes build_welcome(const WelcomeMessage& message);
Bytes build_pair_request(const PublicKey& pc, std::string_view name);
Bytes build_pair_commit(const PublicKey& ph, const Digest& commitment, const HostId& host_id,
                        std::string_view host_name);
Bytes build_pair_nonce(const PairNonceMessage& message);
Bytes build_pair_reveal(const PairRevealMessage& message);
Bytes build_pair_confirm(const PairConfirmMessage& message);
Bytes build_pair_done(const PairDoneMessage& message);
Bytes build_pair_refused();

std::optional<HelloMessage> parse_hello(ByteView datagram);
std::optional<WelcomeMessage> parse_welcome(ByteView datagram);
std::optional<PairRequestMessage> parse_pair_request(ByteView datagram);
std::optional<PairCommitMessage> parse_pair_commit(ByteView datagram);
std::optional<PairNonceMessage> parse_pair_nonce(ByteView datagram);
std::optional<PairRevealMessage> parse_pair_reveal(ByteView datagram);
std::optional<PairConfirmMessage> parse_pair_confirm(ByteView datagram);
std::optional<PairDoneMessage> parse_pair_done(ByteView datagram);
bool parse_pair_refused(ByteView datagram);

// ---- Protected plaintexts, headset to host ------------------------------------------------
// Builders write into `out` and return the plaintext length, 0 when `out` is too small (or the
// content cannot be laid out). Parsers take the decrypted plaintext.

inline constexpr std::uint8_t kInputPositionValid = 0x01;
inline constexpr std::uint8_t kButtonLeft = 0x01;
inline constexpr std::uint8_t kButtonRight = 0x02;
inline constexpr std::uint8_t kButtonMiddle = 0x04;
inline constexpr std::uint8_t kButtonExtra1 = 0x08;
inline constexpr std::uint8_t kButtonExtra2 = 0x10;
inline constexpr std::uint8_t kKeyRelease = 0x01;
inline constexpr std::uint8_t kKeyCharacter = 0x02;
inline constexpr std::uint8_t kKeyExtended = 0x04;

struct KeyEvent {
    std::uint16_t virtual_key = 0;
    std::uint16_t character = 0;  // UTF-16 code unit
    std::uint8_t flags = 0;       // kKeyRelease, kKeyCharacter, kKeyExtended
    bool operator==(const KeyEvent&) const = default;
};

struct InputMessage {
    std::uint16_t x = 0;  // 0..65535 across the streamed monitor
    std::uint16_t y = 0;
    std::uint8_t flags = 0;           // kInputPositionValid
    std::uint8_t buttons = 0;         // kButton*, 1 = held
    std::int32_t wheel_vertical = 0;  // running totals, 120 per notch
    std::int32_t wheel_horizontal = 0;
    std::uint32_t first_key_sequence = 0;
    ByteView key_bytes;  // the key events as received, 5 bytes each (a view into the plaintext)

    std::size_t key_count() const { return key_bytes.size() / kInputKeyEventSize; }
    KeyEvent key(std::size_t index) const;
};
// The plaintext must be exactly 19 + 5·n bytes with n at most 32.
std::optional<InputMessage> parse_input(ByteView plaintext);
// `message.key_bytes` is ignored; the events come from `keys` (at most 32).
std::size_t write_input(const InputMessage& message, std::span<const KeyEvent> keys, MutableByteView out);

struct ReportMessage {
    struct Counters {
        std::uint32_t frames_received = 0;  // running totals since the session began
        std::uint32_t frames_lost = 0;
        std::uint32_t third = 0;  // kept, not used by the host
    };
    std::optional<Counters> counters;                 // plaintext of at least 12 bytes
    std::optional<std::array<std::uint8_t, 8>> echo;  // plaintext of at least 20 bytes
};
// Any length is a REPORT; an empty one is a keep-alive.
ReportMessage parse_report(ByteView plaintext);
// 12 bytes, or 20 with an echo.
std::size_t write_report(const ReportMessage::Counters& counters,
                         const std::optional<std::array<std::uint8_t, 8>>& echo, MutableByteView out);

inline constexpr std::uint8_t kHeadsetDrawsPointer = 0x01;

struct HeadsetStateMessage {
    std::uint16_t requested_width = 0;         // 0 = no request
    std::optional<std::uint8_t> display_rate;  // Hz, plaintext of at least 3 bytes
    struct Pointer {
        std::uint8_t flags = 0;  // kHeadsetDrawsPointer
        std::uint32_t shape_serial = 0;
    };
    std::optional<Pointer> pointer;  // plaintext of at least 8 bytes
};
std::optional<HeadsetStateMessage> parse_headset_state(ByteView plaintext);
// 8 bytes when `pointer` is set (display rate 0 if absent), 3 with only a display rate, else 2.
std::size_t write_headset_state(const HeadsetStateMessage& message, MutableByteView out);

inline constexpr std::uint8_t kGamepadConnected = 0x01;

struct GamepadMessage {
    std::uint8_t index = 0;
    std::uint8_t flags = 0;  // kGamepadConnected
    // The Xbox 360 controller report, passed on unchanged: buttons u16, left and right trigger
    // u8, left stick X, Y and right stick X, Y i16.
    std::array<std::uint8_t, 12> report{};
    struct RelativeMouse {
        std::int32_t x = 0;  // running totals
        std::int32_t y = 0;
    };
    std::optional<RelativeMouse> mouse;  // plaintext of at least 24 bytes
};
std::optional<GamepadMessage> parse_gamepad(ByteView plaintext);
// 16 bytes, or 24 with the relative-mouse totals.
std::size_t write_gamepad(const GamepadMessage& message, MutableByteView out);

// ---- Protected plaintexts, host to headset ------------------------------------------------

struct StatusMessage {
    std::uint16_t stream_width = 0;
    std::uint16_t stream_height = 0;
    std::uint8_t frame_rate = 0;
    std::uint8_t codec = 0;     // 1 H.264, 2 HEVC, 3 AV1
    std::uint32_t key_ack = 0;  // next expected key sequence number
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t dpi_scale = 100;  // percent
    bool operator==(const StatusMessage&) const = default;
};
std::size_t write_status(const StatusMessage& message, MutableByteView out);
std::optional<StatusMessage> parse_status(ByteView plaintext);
// While the host cannot stream, its STATUS carries the error after the 16 bytes: the byte count
// (u8) and at most 255 bytes of UTF-8, cut at a character boundary. A reader of the 16 bytes
// alone is unaffected.
inline constexpr std::size_t kMaxStatusErrorBytes = 255;
inline constexpr std::size_t kMaxStatusSize = kStatusSize + 1 + kMaxStatusErrorBytes;
// The STATUS with the error when `host_error` is not empty; 0 when `out` is too small.
std::size_t write_status(const StatusMessage& message, std::string_view host_error, MutableByteView out);
// The error of a STATUS plaintext; nothing when it has none or its count does not match.
std::optional<std::string> parse_status_error(ByteView plaintext);
// The monitor's effective DPI as a percentage of 96, rounded; 100 when the DPI is unknown or
// below 48, at most 500.
std::uint16_t dpi_scale_percent(std::optional<std::uint32_t> dpi);

std::size_t write_pong(const std::array<std::uint8_t, 8>& echo, MutableByteView out);
std::optional<std::array<std::uint8_t, 8>> parse_pong(ByteView plaintext);

struct RumbleMessage {
    std::uint8_t index = 0;
    std::uint8_t large_motor = 0;
    std::uint8_t small_motor = 0;
    bool operator==(const RumbleMessage&) const = default;
};
std::size_t write_rumble(const RumbleMessage& message, MutableByteView out);
std::optional<RumbleMessage> parse_rumble(ByteView plaintext);

struct PointerMessage {
    bool visible = false;  // a shape is known and the pointer is shown
    std::uint16_t x = 0;   // hot spot, 0..65535 across the captured desktop
    std::uint16_t y = 0;
    std::uint32_t shape_serial = 0;
    bool operator==(const PointerMessage&) const = default;
};
std::size_t write_pointer(const PointerMessage& message, MutableByteView out);
std::optional<PointerMessage> parse_pointer(ByteView plaintext);
// A desktop coordinate as sent in POINTER: clamped to [0, size − 1], then scaled to 0..65535
// as p × 65535 / (max(size, 2) − 1).
std::uint16_t pointer_wire_coordinate(std::int64_t position, std::uint32_t size);

// One piece of a pointer image (R, G, B, A per pixel, rows top to bottom).
struct PointerShapePiece {
    std::uint32_t serial = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;        // clamped to width − 1 when written
    std::uint16_t hot_y = 0;        // clamped to height − 1 when written
    std::uint32_t offset = 0;       // of this piece in the image
    std::uint32_t total_bytes = 0;  // width × height × 4, set when written
    ByteView bytes;                 // at most 1200
};
// 0 when the piece is longer than 1200 bytes or does not lie inside the image.
std::size_t write_pointer_shape(const PointerShapePiece& piece, MutableByteView out);
// Nothing when the total is not width × height × 4 or the piece does not lie inside the image.
std::optional<PointerShapePiece> parse_pointer_shape(ByteView plaintext);

}  // namespace veilcast
