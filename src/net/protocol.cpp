/*
 * Computes the values that prove and key a pairing or a session, and converts the protocol's
 * messages to and from bytes. In pairing, the transcript feeds the confirmation, the completion
 * and the pairing key; that key then signs HELLO and WELCOME and yields the two session ciphers.
 * Clear messages start with a type and a version byte and are built into fresh buffers, while
 * protected plaintexts are written into the caller's buffer, where a result of 0 means nothing was
 * written. No state is kept between calls. A message's writer and parser repeat the same byte
 * offsets by hand, so a layout change must be made in both.
 */
#include "net/protocol.hpp"

#include <algorithm>
#include <limits>

#include "core/format.hpp"
#include "net/names.hpp"

namespace veilcast {

namespace {

// The labels enter the MACs and digests as raw bytes, without terminator or length.
constexpr std::string_view kLabelHello = "SDK1-PSWOR";
// Each label marks one purpose, so values computed from the same key and fields still differ. Both
// ends must use identical bytes: changing a label makes the other side compute different values.
constexpr std::string_view kLabelWelcome = "ALQ1-YFCRMCG";
constexpr std::string_view kLabelSessionSecret = "AGF9-GGNYSWC";
constexpr std::string_view kLabelHostToHeadset = "s2c";
constexpr std::string_view kLabelHeadsetToHost = "c2s";
constexpr std::string_view kLabelCommitment = "FFK8-IEOIQH";
constexpr std::string_view kLabelCode = "CMY3-XBK";
constexpr std::string_view kLabelTranscript = "RNJ4-JHQG";
constexpr std::string_view kLabelConfirmation = "CAP9-ZWOXWJB";
constexpr std::string_view kLabelCompletion = "JTS4-RNTG";
constexpr std::string_view kLabelPairingKey = "YRU0-ZJW";

// Held as an array because the hash helpers take byte ranges. hello_mac feeds it in, so a HELLO
// MAC made for another version does not match.
constexpr std::uint8_t kVersionByte[1] = {kProtocolVersion};

// Does no bounds check: the caller must already know that at + N lies within the input. The
// parsers below ensure this by testing the size before copying.
template <std::size_t N>
std::array<std::uint8_t, N> copy_at(ByteView in, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

// Writes N bytes without knowing the room left, so the writers compare the output size first.
template <std::size_t N>
void put(std::uint8_t* at, const std::array<std::uint8_t, N>& value) {
    std::copy(value.begin(), value.end(), at);
}

// The size is compared first, and the && chain then stops before a short datagram is indexed; this
// needs a size of at least 2. The match is exact, so a longer datagram is refused too.
bool is_clear(ByteView datagram, std::uint8_t type, std::size_t size) {
    return datagram.size() == size && datagram[0] == type && datagram[1] == kProtocolVersion;
}

// A clear message ending in a name: the length byte sits just before the name and the total
// size must match it exactly. Answers the name bytes.
std::optional<ByteView> named_clear(ByteView datagram, std::uint8_t type, std::size_t base_size) {
    // base_size counts the length byte itself, so this test also makes the read at base_size - 1
    // valid.
    if (datagram.size() < base_size || datagram[0] != type || datagram[1] != kProtocolVersion) {
        return std::nullopt;
    }
    const std::size_t length = datagram[base_size - 1];
    // A length of 5 is accepted only when exactly five bytes follow; missing or trailing bytes
    // reject the whole message. The result is a view into the datagram, and the callers pass it
    // through clean_name before storing it.
    if (length > kMaxNameBytes || datagram.size() != base_size + length) return std::nullopt;
    return datagram.subspan(base_size, length);
}

// Writes the two bytes that is_clear and named_clear test, so it has to come before any other
// field.
void clear_header(ByteWriter& writer, std::uint8_t type) {
    writer.u8(type);
    writer.u8(kProtocolVersion);
}

// The length byte is taken from the cut name, not from the argument, so it agrees with the bytes
// that follow. named_clear refuses the message if the two disagree.
void name_field(ByteWriter& writer, std::string_view name) {
    const std::string_view cut = wire_name(name);
    writer.u8(static_cast<std::uint8_t>(cut.size()));
    writer.text(cut);
}

// Signed values travel as the two's complement bits of an unsigned word: -1 goes out as FF FF FF
// FF and comes back as -1.
std::int32_t load_i32le(const std::uint8_t* p) { return static_cast<std::int32_t>(load_u32le(p)); }
void store_i32le(std::uint8_t* p, std::int32_t v) { store_u32le(p, static_cast<std::uint32_t>(v)); }

}  // namespace

// Gathers the differences of all bytes and decides at the end, so the running time does not tell
// how many leading bytes matched. Returning at the first mismatch would lose that. The early
// return concerns only the length, which is no secret.
bool macs_equal(const Digest& expected, ByteView received) {
    if (received.size() != expected.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference = static_cast<std::uint8_t>(difference | (expected[i] ^ received[i]));
    }
    return difference == 0;
}

// ---- Pairing values -----------------------------------------------------------------------

CryptoResult<Digest> pairing_commitment(const Nonce& r, const PublicKey& ph, const PublicKey& pc) {
    // The nonce r is the HMAC key, so the commitment can be checked only once r is revealed. Note
    // the order ph, pc here, whereas the code and the transcript take pc, ph; both ends must keep
    // each order.
    return hmac_sha256(r, {as_bytes(kLabelCommitment), ph, pc});
}

// Both sides compute this for the user to compare. It depends on both public keys and both nonces,
// so a change to one of them on the way gives the two sides different digests.
CryptoResult<std::uint32_t> pairing_code(const PublicKey& pc, const PublicKey& ph, const Nonce& nc, const Nonce& r) {
    auto digest = sha256({as_bytes(kLabelCode), pc, ph, nc, r});
    if (!digest) return std::move(digest).take_error();
    // The first four digest bytes, read big-endian, are reduced to 0..999999. For example 00 1E 84
    // 87 is 2000007, which gives code 7.
    return load_u32be(digest->data()) % 1000000u;
}

// Zero padding keeps two groups of three digits: 42317 becomes "042 317" and 7 becomes "000 007".
// The code must be below 1000000, or the first group grows wider.
std::string code_dialog_text(std::uint32_t code) { return format("{:03} {:03}", code / 1000, code % 1000); }

std::string code_log_text(std::uint32_t code) { return format("{:06}", code); }

CryptoResult<Digest> pairing_transcript(const PublicKey& pc, const PublicKey& ph, const Nonce& nc, const Nonce& r,
                                        const HostId& host_id) {
    // The parts are joined with no separators or lengths; that stays unambiguous because the
    // fields after the label have fixed sizes. Beyond the inputs of the code it covers host_id, so
    // the values derived from it also depend on the host's identity.
    return sha256({as_bytes(kLabelTranscript), pc, ph, nc, r, host_id});
}

// Keyed with the shared secret z, so a matching value shows that its maker holds z and saw the
// same keys, nonces and host id.
CryptoResult<Digest> headset_confirmation(const SharedSecret& z, const Digest& transcript) {
    return hmac_sha256(z, {as_bytes(kLabelConfirmation), transcript});
}

// Takes the same z and transcript as headset_confirmation. The label alone keeps the long-term key
// from being equal to the confirmation value.
CryptoResult<PairingKey> derive_pairing_key(const SharedSecret& z, const Digest& transcript) {
    return hmac_sha256(z, {as_bytes(kLabelPairingKey), transcript});
}

// The host's counterpart to headset_confirmation. It also covers headset_id, so the result holds
// for that one id.
CryptoResult<Digest> host_completion(const SharedSecret& z, const HeadsetId& headset_id, const Digest& transcript) {
    return hmac_sha256(z, {as_bytes(kLabelCompletion), headset_id, transcript});
}

// ---- Session values -----------------------------------------------------------------------

CryptoResult<Digest> hello_mac(const PairingKey& key, const HeadsetId& headset_id, const Nonce& nc) {
    // Unlike the other session values this one covers the version byte, which ties the MAC to the
    // version in the clear header.
    return hmac_sha256(key, {as_bytes(kLabelHello), kVersionByte, headset_id, nc});
}

// Mixing nc from the HELLO with nh from the WELCOME binds the answer to one HELLO: with another nc
// the MAC no longer matches.
CryptoResult<Digest> welcome_mac(const PairingKey& key, const Nonce& nc, const Nonce& nh) {
    return hmac_sha256(key, {as_bytes(kLabelWelcome), nc, nh});
}

// Has the same key and nonces as welcome_mac and differs by label alone. The result is secret and
// the caller must wipe it, as derive_session does.
CryptoResult<Digest> session_secret(const PairingKey& key, const Nonce& nc, const Nonce& nh) {
    return hmac_sha256(key, {as_bytes(kLabelSessionSecret), nc, nh});
}

// Derives one key per direction from the session secret, so the two directions never share a key
// stream. The caller owns the returned keys and has to wipe them after use.
CryptoResult<SessionKeys> derive_session_keys(const Digest& secret) {
    auto host_to_headset = hmac_sha256(secret, {as_bytes(kLabelHostToHeadset)});
    if (!host_to_headset) return std::move(host_to_headset).take_error();
    auto headset_to_host = hmac_sha256(secret, {as_bytes(kLabelHeadsetToHost)});
    if (!headset_to_host) {
        // The first key already exists when the second derivation fails, so it is wiped before the
        // error is returned.
        secure_zero(host_to_headset->data(), host_to_headset->size());
        return std::move(headset_to_host).take_error();
    }
    SessionKeys keys;
    keys.host_to_headset = *host_to_headset;
    keys.headset_to_host = *headset_to_host;
    secure_zero(host_to_headset->data(), host_to_headset->size());
    secure_zero(headset_to_host->data(), headset_to_host->size());
    return keys;
}

// Takes a session from the pairing key and both nonces to the WELCOME MAC and a cipher for each
// direction. Host and headset get the same pair from the same inputs; which cipher seals and which
// opens depends on the side.
CryptoResult<SessionSetup> derive_session(const PairingKey& key, const Nonce& nc, const Nonce& nh) {
    auto mac = welcome_mac(key, nc, nh);
    if (!mac) return std::move(mac).take_error();
    auto secret = session_secret(key, nc, nh);
    if (!secret) return std::move(secret).take_error();
    auto keys = derive_session_keys(*secret);
    // Wiped before the result is tested, so the secret is cleared on the error path as well.
    secure_zero(secret->data(), secret->size());
    if (!keys) return std::move(keys).take_error();
    auto host_to_headset = SessionCipher::create(keys->host_to_headset, kHostToHeadsetNoncePrefix);
    auto headset_to_host = SessionCipher::create(keys->headset_to_host, kHeadsetToHostNoncePrefix);
    // Both ciphers are created before either is tested, so this one wipe covers success and both
    // failures. It must stay after the second create, which still reads its key, and before the
    // returns below.
    secure_zero(&*keys, sizeof(SessionKeys));
    if (!host_to_headset) return std::move(host_to_headset).take_error();
    if (!headset_to_host) return std::move(headset_to_host).take_error();
    return SessionSetup{*mac, SessionCiphers{std::move(*host_to_headset), std::move(*headset_to_host)}};
}

// ---- Clear messages -----------------------------------------------------------------------

Bytes build_hello(const HelloMessage& message) {
    // The fields follow the two header bytes without gaps: headset_id at 2, nc at 18, mac at 34.
    // These are the offsets parse_hello reads. The reserve only spares reallocations.
    Bytes out;
    out.reserve(kHelloSize);
    ByteWriter writer(out);
    clear_header(writer, kTypeHello);
    writer.bytes(message.headset_id);
    writer.bytes(message.nc);
    writer.bytes(message.mac);
    return out;
}

Bytes build_welcome(const WelcomeMessage& message) {
    Bytes out;
    out.reserve(kWelcomeSize);
    ByteWriter writer(out);
    clear_header(writer, kTypeWelcome);
    writer.bytes(message.nh);
    writer.bytes(message.mac);
    return out;
}

Bytes build_pair_request(const PublicKey& pc, std::string_view name) {
    Bytes out;
    // Reserves for the longest name; the final size is that of the name actually written.
    out.reserve(kPairRequestBaseSize + kMaxNameBytes);
    ByteWriter writer(out);
    clear_header(writer, kTypePairRequest);
    writer.bytes(pc);
    name_field(writer, name);
    return out;
}

// After the header come ph at 2, the commitment at 66 and host_id at 98, which puts the name's
// length byte at 114.
Bytes build_pair_commit(const PublicKey& ph, const Digest& commitment, const HostId& host_id,
                        std::string_view host_name) {
    Bytes out;
    out.reserve(kPairCommitBaseSize + kMaxNameBytes);
    ByteWriter writer(out);
    clear_header(writer, kTypePairCommit);
    writer.bytes(ph);
    writer.bytes(commitment);
    writer.bytes(host_id);
    name_field(writer, host_name);
    return out;
}

Bytes build_pair_nonce(const PairNonceMessage& message) {
    Bytes out;
    out.reserve(kPairNonceSize);
    ByteWriter writer(out);
    clear_header(writer, kTypePairNonce);
    writer.bytes(message.pc);
    writer.bytes(message.nc);
    return out;
}

Bytes build_pair_reveal(const PairRevealMessage& message) {
    Bytes out;
    out.reserve(kPairRevealSize);
    ByteWriter writer(out);
    clear_header(writer, kTypePairReveal);
    writer.bytes(message.r);
    return out;
}

Bytes build_pair_confirm(const PairConfirmMessage& message) {
    Bytes out;
    out.reserve(kPairConfirmSize);
    ByteWriter writer(out);
    clear_header(writer, kTypePairConfirm);
    writer.bytes(message.pc);
    writer.bytes(message.m1);
    return out;
}

Bytes build_pair_done(const PairDoneMessage& message) {
    Bytes out;
    out.reserve(kPairDoneSize);
    ByteWriter writer(out);
    clear_header(writer, kTypePairDone);
    writer.bytes(message.headset_id);
    writer.bytes(message.m2);
    return out;
}

// Has no body: the type and version are the whole message.
Bytes build_pair_refused() { return Bytes{kTypePairRefused, kProtocolVersion}; }

std::optional<HelloMessage> parse_hello(ByteView datagram) {
    // Checks the form only. The MAC is copied out unverified; it has to be compared with hello_mac
    // for the key belonging to headset_id.
    if (!is_clear(datagram, kTypeHello, kHelloSize)) return std::nullopt;
    HelloMessage message;
    message.headset_id = copy_at<16>(datagram, 2);
    message.nc = copy_at<16>(datagram, 18);
    message.mac = copy_at<32>(datagram, 34);
    return message;
}

std::optional<WelcomeMessage> parse_welcome(ByteView datagram) {
    if (!is_clear(datagram, kTypeWelcome, kWelcomeSize)) return std::nullopt;
    WelcomeMessage message;
    message.nh = copy_at<16>(datagram, 2);
    message.mac = copy_at<32>(datagram, 18);
    return message;
}

std::optional<PairRequestMessage> parse_pair_request(ByteView datagram) {
    // named_clear has checked the fixed part and the name length, so the 64 bytes from offset 2
    // are known to be there.
    const auto name = named_clear(datagram, kTypePairRequest, kPairRequestBaseSize);
    if (!name) return std::nullopt;
    PairRequestMessage message;
    message.pc = copy_at<64>(datagram, 2);
    message.name = clean_name(*name);
    return message;
}

std::optional<PairCommitMessage> parse_pair_commit(ByteView datagram) {
    const auto name = named_clear(datagram, kTypePairCommit, kPairCommitBaseSize);
    if (!name) return std::nullopt;
    PairCommitMessage message;
    message.ph = copy_at<64>(datagram, 2);
    message.commitment = copy_at<32>(datagram, 66);
    message.host_id = copy_at<16>(datagram, 98);
    message.name = clean_name(*name);
    return message;
}

std::optional<PairNonceMessage> parse_pair_nonce(ByteView datagram) {
    // pc is sent again with the nonce, so the receiver can match this message to the pairing that
    // a PAIR_REQUEST began.
    if (!is_clear(datagram, kTypePairNonce, kPairNonceSize)) return std::nullopt;
    PairNonceMessage message;
    message.pc = copy_at<64>(datagram, 2);
    message.nc = copy_at<16>(datagram, 66);
    return message;
}

std::optional<PairRevealMessage> parse_pair_reveal(ByteView datagram) {
    if (!is_clear(datagram, kTypePairReveal, kPairRevealSize)) return std::nullopt;
    PairRevealMessage message;
    message.r = copy_at<16>(datagram, 2);
    return message;
}

std::optional<PairConfirmMessage> parse_pair_confirm(ByteView datagram) {
    if (!is_clear(datagram, kTypePairConfirm, kPairConfirmSize)) return std::nullopt;
    PairConfirmMessage message;
    message.pc = copy_at<64>(datagram, 2);
    message.m1 = copy_at<32>(datagram, 66);
    return message;
}

std::optional<PairDoneMessage> parse_pair_done(ByteView datagram) {
    if (!is_clear(datagram, kTypePairDone, kPairDoneSize)) return std::nullopt;
    PairDoneMessage message;
    message.headset_id = copy_at<16>(datagram, 2);
    message.m2 = copy_at<32>(datagram, 18);
    return message;
}

bool parse_pair_refused(ByteView datagram) { return is_clear(datagram, kTypePairRefused, kPairRefusedSize); }

// ---- Protected plaintexts, headset to host ------------------------------------------------

KeyEvent InputMessage::key(std::size_t index) const {
    // The index is not checked: it must be below the number of events in key_bytes. The fields are
    // decoded at each call from the bytes that parse_input left in place.
    const std::uint8_t* p = key_bytes.data() + index * kInputKeyEventSize;
    return KeyEvent{load_u16le(p), load_u16le(p + 2), p[4]};
}

// The returned key_bytes is a view into the plaintext, so the message must not outlive that
// buffer.
std::optional<InputMessage> parse_input(ByteView plaintext) {
    if (plaintext.size() < kInputBaseSize) return std::nullopt;
    const std::uint8_t* p = plaintext.data();
    const std::size_t count = p[18];
    if (count > kMaxInputKeyEvents) return std::nullopt;
    // The size must equal the fixed part plus exactly the announced events. Together with the cap
    // on count, this makes each index below count valid for key().
    if (plaintext.size() != kInputBaseSize + count * kInputKeyEventSize) return std::nullopt;
    InputMessage message;
    message.x = load_u16le(p);
    message.y = load_u16le(p + 2);
    message.flags = p[4];
    message.buttons = p[5];
    message.wheel_vertical = load_i32le(p + 6);
    message.wheel_horizontal = load_i32le(p + 10);
    message.first_key_sequence = load_u32le(p + 14);
    message.key_bytes = plaintext.subspan(kInputBaseSize);
    return message;
}

// The events come from the keys argument; message.key_bytes is not read. More events than the
// limit give 0 rather than a shortened list, so the caller has to split them.
std::size_t write_input(const InputMessage& message, std::span<const KeyEvent> keys, MutableByteView out) {
    if (keys.size() > kMaxInputKeyEvents) return 0;
    const std::size_t size = kInputBaseSize + keys.size() * kInputKeyEventSize;
    if (out.size() < size) return 0;
    std::uint8_t* p = out.data();
    store_u16le(p, message.x);
    store_u16le(p + 2, message.y);
    p[4] = message.flags;
    p[5] = message.buttons;
    store_i32le(p + 6, message.wheel_vertical);
    store_i32le(p + 10, message.wheel_horizontal);
    store_u32le(p + 14, message.first_key_sequence);
    p[18] = static_cast<std::uint8_t>(keys.size());
    p += kInputBaseSize;
    for (const KeyEvent& key : keys) {
        store_u16le(p, key.virtual_key);
        store_u16le(p + 2, key.character);
        p[4] = key.flags;
        p += kInputKeyEventSize;
    }
    return size;
}

// Never fails: a part that the plaintext is too short for is left unset, and bytes beyond the
// longest form are ignored. The caller must see which parts are present.
ReportMessage parse_report(ByteView plaintext) {
    ReportMessage message;
    if (plaintext.size() >= kReportCountersSize) {
        const std::uint8_t* p = plaintext.data();
        message.counters = ReportMessage::Counters{load_u32le(p), load_u32le(p + 4), load_u32le(p + 8)};
    }
    if (plaintext.size() >= kReportEchoSize) message.echo = copy_at<8>(plaintext, 12);
    return message;
}

std::size_t write_report(const ReportMessage::Counters& counters,
                         const std::optional<std::array<std::uint8_t, 8>>& echo, MutableByteView out) {
    // The echo decides the form: the three counters take bytes 0 to 11 and the echo, if there is
    // one, bytes 12 to 19.
    const std::size_t size = echo ? kReportEchoSize : kReportCountersSize;
    if (out.size() < size) return 0;
    std::uint8_t* p = out.data();
    store_u32le(p, counters.frames_received);
    store_u32le(p + 4, counters.frames_lost);
    store_u32le(p + 8, counters.third);
    if (echo) put(p + 12, *echo);
    return size;
}

// The message has three nested forms: width alone, width and rate, or width, rate and pointer.
// Each longer one keeps the offsets of the shorter, so a plaintext of in-between length is read as
// the longest form it fully holds.
std::optional<HeadsetStateMessage> parse_headset_state(ByteView plaintext) {
    if (plaintext.size() < kHeadsetStateMinSize) return std::nullopt;
    const std::uint8_t* p = plaintext.data();
    HeadsetStateMessage message;
    message.requested_width = load_u16le(p);
    if (plaintext.size() >= kHeadsetStateRateSize) message.display_rate = p[2];
    if (plaintext.size() >= kHeadsetStatePointerSize) {
        message.pointer = HeadsetStateMessage::Pointer{p[3], load_u32le(p + 4)};
    }
    return message;
}

std::size_t write_headset_state(const HeadsetStateMessage& message, MutableByteView out) {
    const std::size_t size = message.pointer        ? kHeadsetStatePointerSize
                             : message.display_rate ? kHeadsetStateRateSize
                                                    : kHeadsetStateMinSize;
    if (out.size() < size) return 0;
    std::uint8_t* p = out.data();
    store_u16le(p, message.requested_width);
    // The pointer fields sit behind the rate byte, so a pointer without a rate still has to fill
    // it. It is sent as 0, and the parser then reports a rate of 0 instead of none.
    if (size >= kHeadsetStateRateSize) p[2] = message.display_rate.value_or(0);
    if (message.pointer) {
        p[3] = message.pointer->flags;
        store_u32le(p + 4, message.pointer->shape_serial);
    }
    return size;
}

std::optional<GamepadMessage> parse_gamepad(ByteView plaintext) {
    if (plaintext.size() < kGamepadMinSize) return std::nullopt;
    const std::uint8_t* p = plaintext.data();
    GamepadMessage message;
    message.index = p[0];
    message.flags = p[1];
    message.report = copy_at<12>(plaintext, 2);
    // Bytes 14 and 15 are reserved.
    if (plaintext.size() >= kGamepadMouseSize) {
        message.mouse = GamepadMessage::RelativeMouse{load_i32le(p + 16), load_i32le(p + 20)};
    }
    return message;
}

std::size_t write_gamepad(const GamepadMessage& message, MutableByteView out) {
    const std::size_t size = message.mouse ? kGamepadMouseSize : kGamepadMinSize;
    if (out.size() < size) return 0;
    std::uint8_t* p = out.data();
    p[0] = message.index;
    p[1] = message.flags;
    put(p + 2, message.report);
    // The reserved bytes are cleared so that old contents of the caller's buffer are not sent.
    p[14] = 0;
    p[15] = 0;
    if (message.mouse) {
        store_i32le(p + 16, message.mouse->x);
        store_i32le(p + 20, message.mouse->y);
    }
    return size;
}

// ---- Protected plaintexts, host to headset ------------------------------------------------

std::size_t write_status(const StatusMessage& message, MutableByteView out) {
    if (out.size() < kStatusSize) return 0;
    std::uint8_t* p = out.data();
    store_u16le(p, message.stream_width);
    store_u16le(p + 2, message.stream_height);
    p[4] = message.frame_rate;
    p[5] = message.codec;
    store_u32le(p + 6, message.key_ack);
    store_u16le(p + 10, message.desktop_width);
    store_u16le(p + 12, message.desktop_height);
    store_u16le(p + 14, message.dpi_scale);
    return kStatusSize;
}

// Appends the error as a length byte and text after the fixed STATUS fields. parse_status ignores
// what follows those fields, so a reader that wants only the status can use either form.
std::size_t write_status(const StatusMessage& message, std::string_view host_error, MutableByteView out) {
    if (host_error.empty()) return write_status(message, out);
    const std::string_view text = utf8_prefix(host_error, kMaxStatusErrorBytes);
    const std::size_t size = kStatusSize + 1 + text.size();
    // Tests the whole size before the first write, so a buffer with room for the status alone is
    // left untouched and the inner write_status cannot fail.
    if (out.size() < size) return 0;
    write_status(message, out);
    out[kStatusSize] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), out.begin() + kStatusSize + 1);
    return size;
}

std::optional<std::string> parse_status_error(ByteView plaintext) {
    // There must be a length byte and at least one byte of text. An absent, empty or wrongly sized
    // tail means no error text, while parse_status still accepts the same plaintext.
    if (plaintext.size() <= kStatusSize + 1) return std::nullopt;
    const std::size_t count = plaintext[kStatusSize];
    if (count == 0 || plaintext.size() != kStatusSize + 1 + count) return std::nullopt;
    return clean_text(plaintext.subspan(kStatusSize + 1));
}

std::optional<StatusMessage> parse_status(ByteView plaintext) {
    if (plaintext.size() < kStatusSize) return std::nullopt;
    const std::uint8_t* p = plaintext.data();
    StatusMessage message;
    message.stream_width = load_u16le(p);
    message.stream_height = load_u16le(p + 2);
    message.frame_rate = p[4];
    message.codec = p[5];
    message.key_ack = load_u32le(p + 6);
    message.desktop_width = load_u16le(p + 10);
    message.desktop_height = load_u16le(p + 12);
    message.dpi_scale = load_u16le(p + 14);
    return message;
}

// 96 dpi counts as 100 percent. An unknown value or one below 48 also gives 100, and the result is
// capped at 500.
std::uint16_t dpi_scale_percent(std::optional<std::uint32_t> dpi) {
    if (!dpi || *dpi < 48) return 100;
    // Adding 48, half the divisor, rounds to the nearest percent: 110 dpi gives 11048 / 96 = 115,
    // where plain division would give 114. The 64-bit product cannot overflow for a 32-bit dpi.
    const std::uint64_t percent = (static_cast<std::uint64_t>(*dpi) * 100 + 48) / 96;
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(percent, 500));
}

std::size_t write_pong(const std::array<std::uint8_t, 8>& echo, MutableByteView out) {
    if (out.size() < kPongSize) return 0;
    put(out.data(), echo);
    return kPongSize;
}

std::optional<std::array<std::uint8_t, 8>> parse_pong(ByteView plaintext) {
    // Extra bytes after the eight are tolerated and ignored.
    if (plaintext.size() < kPongSize) return std::nullopt;
    return copy_at<8>(plaintext, 0);
}

std::size_t write_rumble(const RumbleMessage& message, MutableByteView out) {
    if (out.size() < kRumbleSize) return 0;
    out[0] = message.index;
    out[1] = message.large_motor;
    out[2] = message.small_motor;
    return kRumbleSize;
}

std::optional<RumbleMessage> parse_rumble(ByteView plaintext) {
    if (plaintext.size() < kRumbleSize) return std::nullopt;
    return RumbleMessage{plaintext[0], plaintext[1], plaintext[2]};
}

// The fields are packed without padding, so the coordinates start at odd offsets 1 and 3 and the
// serial at 5; they must go through the byte-wise store helpers.
std::size_t write_pointer(const PointerMessage& message, MutableByteView out) {
    if (out.size() < kPointerSize) return 0;
    std::uint8_t* p = out.data();
    p[0] = message.visible ? 1 : 0;
    store_u16le(p + 1, message.x);
    store_u16le(p + 3, message.y);
    store_u32le(p + 5, message.shape_serial);
    return kPointerSize;
}

std::optional<PointerMessage> parse_pointer(ByteView plaintext) {
    if (plaintext.size() < kPointerSize) return std::nullopt;
    const std::uint8_t* p = plaintext.data();
    // Any nonzero first byte counts as visible, although the writer sends only 0 or 1.
    return PointerMessage{p[0] != 0, load_u16le(p + 1), load_u16le(p + 3), load_u32le(p + 5)};
}

// Scales a pixel position to 0..65535 so that the first pixel maps to 0 and the last to 65535,
// whatever the size. With size 1920, position 960 gives 960 * 65535 / 1919 = 32784, and positions
// outside the range land on the nearest end.
std::uint16_t pointer_wire_coordinate(std::int64_t position, std::uint32_t size) {
    const std::int64_t last = size > 0 ? static_cast<std::int64_t>(size) - 1 : 0;
    const std::int64_t clamped = std::clamp<std::int64_t>(position, 0, last);
    // Taking at least 2 keeps the divisor from being 0. For size 0 or 1 the position has been
    // clamped to 0, so the result is 0.
    const std::int64_t divisor = static_cast<std::int64_t>(std::max<std::uint32_t>(size, 2)) - 1;
    return static_cast<std::uint16_t>(clamped * 65535 / divisor);
}

namespace {

// width × height × 4, or nothing when it does not fit the 32-bit total field.
std::optional<std::uint32_t> image_bytes(std::uint16_t width, std::uint16_t height) {
    // Widening before the multiplication keeps the product exact. An image of 32768 × 32768 needs
    // 4294967296 bytes, one more than the field can hold, and is refused.
    const std::uint64_t total = static_cast<std::uint64_t>(width) * height * 4;
    if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(total);
}

// The sum is taken in 64 bits, so an offset near the 32-bit limit cannot wrap round and appear to
// fit. A piece may end exactly at total: with 16384 bytes in all, offset 16000 leaves room for
// 384.
bool piece_inside(std::uint32_t offset, std::size_t length, std::uint32_t total) {
    return length <= kMaxPointerShapePiece &&
           static_cast<std::uint64_t>(offset) + length <= static_cast<std::uint64_t>(total);
}

// The test for 0 matters: size - 1 would otherwise become 65535 after the cast and let every value
// through.
std::uint16_t clamp_to_last(std::uint16_t value, std::uint16_t size) {
    return std::min<std::uint16_t>(value, size > 0 ? static_cast<std::uint16_t>(size - 1) : 0);
}

}  // namespace

std::size_t write_pointer_shape(const PointerShapePiece& piece, MutableByteView out) {
    // The total is computed from width and height; piece.total_bytes is not read, so a caller need
    // not fill it in.
    const auto total = image_bytes(piece.width, piece.height);
    if (!total || !piece_inside(piece.offset, piece.bytes.size(), *total)) return 0;
    const std::size_t size = kPointerShapeHeaderSize + piece.bytes.size();
    if (out.size() < size) return 0;
    std::uint8_t* p = out.data();
    store_u32le(p, piece.serial);
    store_u16le(p + 4, piece.width);
    store_u16le(p + 6, piece.height);
    store_u16le(p + 8, clamp_to_last(piece.hot_x, piece.width));
    store_u16le(p + 10, clamp_to_last(piece.hot_y, piece.height));
    store_u32le(p + 12, piece.offset);
    store_u32le(p + 16, *total);
    std::copy(piece.bytes.begin(), piece.bytes.end(), p + kPointerShapeHeaderSize);
    return size;
}

std::optional<PointerShapePiece> parse_pointer_shape(ByteView plaintext) {
    if (plaintext.size() < kPointerShapeHeaderSize) return std::nullopt;
    const std::uint8_t* p = plaintext.data();
    PointerShapePiece piece;
    piece.serial = load_u32le(p);
    piece.width = load_u16le(p + 4);
    piece.height = load_u16le(p + 6);
    piece.hot_x = load_u16le(p + 8);
    piece.hot_y = load_u16le(p + 10);
    piece.offset = load_u32le(p + 12);
    piece.total_bytes = load_u32le(p + 16);
    // A view into the plaintext: the pixels must be copied before that buffer is reused.
    piece.bytes = plaintext.subspan(kPointerShapeHeaderSize);
    const auto total = image_bytes(piece.width, piece.height);
    // The announced total must agree with the dimensions. A receiver can then size its image from
    // either, and the next test keeps each accepted piece within it.
    if (!total || *total != piece.total_bytes) return std::nullopt;
    if (!piece_inside(piece.offset, piece.bytes.size(), piece.total_bytes)) return std::nullopt;
    return piece;
}

}  // namespace veilcast
