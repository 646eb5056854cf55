/*
 * Checks the wire protocol in two ways: computed digests, codes, keys and datagrams are compared
 * with the known answers in protocol_vectors.json, and parsers and builders are given short, long
 * and altered input. The vector helpers turn each JSON group into a PairingVector or
 * SessionVector, whose expected pointer leads into one JSON document that lives until the process
 * ends. Pairing tests run from commitment to pairing key, and session tests start from such a key
 * and go on to sealed datagrams. The plaintext tests further down use no vectors; their layouts
 * are written out as hex in the test.
 */
#include "net/protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/names.hpp"
#include "support/crypto_capabilities.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"
#include "support/testdata.hpp"

namespace veilcast {
namespace {

using test::Json;
using test::to_hex;

// Parsed at the first call and kept as a function static. The pointers from groups_of and the
// expected members of the vector structs refer into it, so it has to be returned by reference and
// stay unchanged.
const Json& protocol_vectors() {
    static const Json all = Json::parse_file(test::testdata_path("protocol_vectors.json"));
    return all;
}

// Groups come back in the order of the file, which callers rely on when they take front() or index
// 2. A kind that matches nothing gives an empty vector, not an error.
std::vector<const Json*> groups_of(const std::string& kind) {
    std::vector<const Json*> found;
    for (const Json& group : protocol_vectors()["groups"].items()) {
        if (group["kind"].str() == kind) found.push_back(&group);
    }
    return found;
}

// The size is checked before the copy because std::copy writes as many bytes as the source holds:
// a longer value would run past the array, and a shorter one would leave zeros at its end.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const Json& value) {
    const Bytes bytes = value.hex();
    if (bytes.size() != N) throw std::runtime_error("vector value of unexpected size");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Decodes and encodes again, so that both sides of a comparison are text written by to_hex.
std::string hex_of(const Json& value) { return to_hex(value.hex()); }

// Gives a reference into the result it was passed. When that is a temporary it dies at the end of
// the full expression, so callers copy the value into a local or use it within the same statement.
// A failed result throws its message, which fails the running test.
template <class T>
const T& ok(const CryptoResult<T>& result) {
    if (!result) throw std::runtime_error(result.error().message);
    return result.value();
}

// One pairing group of the known answers, with the public values the agreement gives.
struct PairingVector {
    std::array<std::uint8_t, 32> host_scalar, headset_scalar;
    Nonce r, nc;
    HostId host_id;
    HeadsetId headset_id;
    std::string host_name, headset_name;
    PublicKey ph, pc;
    SharedSecret z;
    // Not owned: it points into the static JSON document, so a copied vector, or a pointer taken
    // from a temporary one, stays usable.
    const Json* expected;

    // Both public keys and Z are read from the expected values instead of being computed. Tests
    // built on them can therefore check commitments, codes and MACs on a machine without ECDH
    // support; the agreement itself is covered by BothSidesFromTheInputsAlone.
    explicit PairingVector(const Json& group) : expected(&group["expected"]) {
        const Json& in = group["inputs"];
        host_scalar = array_of<32>(in["host_private_scalar"]);
        headset_scalar = array_of<32>(in["headset_private_scalar"]);
        r = array_of<16>(in["r"]);
        nc = array_of<16>(in["nc"]);
        host_id = array_of<16>(in["host_id"]);
        headset_id = array_of<16>(in["headset_id"]);
        host_name = in["host_name"].str();
        headset_name = in["headset_name"].str();
        ph = array_of<64>((*expected)["Ph"]);
        pc = array_of<64>((*expected)["Pc"]);
        z = array_of<32>((*expected)["Z"]);
    }
    std::string want(const char* key) const { return hex_of((*expected)[key]); }
};

std::vector<PairingVector> pairing_vectors() {
    std::vector<PairingVector> out;
    for (const Json* group : groups_of("pairing")) out.emplace_back(*group);
    return out;
}

// Starts from a ready pairing key K and not from a pairing run, so a session test does not depend
// on the pairing derivation being right.
struct SessionVector {
    PairingKey key;
    HeadsetId headset_id;
    Nonce nc, nh;
    const Json* expected;

    explicit SessionVector(const Json& group) : expected(&group["expected"]) {
        const Json& in = group["inputs"];
        key = array_of<32>(in["K"]);
        headset_id = array_of<16>(in["headset_id"]);
        nc = array_of<16>(in["nc"]);
        nh = array_of<16>(in["nh"]);
    }
    std::string want(const char* name) const { return hex_of((*expected)[name]); }
};

std::vector<SessionVector> session_vectors() {
    std::vector<SessionVector> out;
    for (const Json* group : groups_of("session")) out.emplace_back(*group);
    return out;
}

// ---- Key schedule and messages against the known answers -----------------------------------

TEST(ProtocolPairing, ValuesAndMessagesMatchKnownAnswers) {
    const auto vectors = pairing_vectors();
    // Without this check an empty list would let the loop pass with nothing compared.
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.host_name);
        const Digest commitment = ok(pairing_commitment(v.r, v.ph, v.pc));
        EXPECT_EQ(to_hex(commitment), v.want("commitment"));

        // The argument order differs between these functions: the commitment takes r, ph, pc,
        // while the code and the transcript take pc, ph, nc, r. Both keys share one type and so do
        // both nonces, so a swapped pair compiles and shows up only as a wrong value.
        const std::uint32_t code = ok(pairing_code(v.pc, v.ph, v.nc, v.r));
        EXPECT_EQ(code, static_cast<std::uint32_t>((*v.expected)["code"].integer()));
        EXPECT_EQ(code_dialog_text(code), (*v.expected)["code_dialog"].str());
        EXPECT_EQ(code_log_text(code), (*v.expected)["code_log"].str());

        const Digest transcript = ok(pairing_transcript(v.pc, v.ph, v.nc, v.r, v.host_id));
        EXPECT_EQ(to_hex(transcript), v.want("T"));
        // M1, K and M2 all come from Z and the transcript; M2 also takes in the headset id. A
        // wrong transcript would therefore make all three comparisons below fail as well, so the
        // first failing line is the one to look at.
        const Digest m1 = ok(headset_confirmation(v.z, transcript));
        EXPECT_EQ(to_hex(m1), v.want("M1"));
        EXPECT_EQ(to_hex(ok(derive_pairing_key(v.z, transcript))), v.want("K"));
        const Digest m2 = ok(host_completion(v.z, v.headset_id, transcript));
        EXPECT_EQ(to_hex(m2), v.want("M2"));

        EXPECT_EQ(to_hex(build_pair_request(v.pc, v.headset_name)), v.want("PAIR_REQUEST"));
        EXPECT_EQ(to_hex(build_pair_commit(v.ph, commitment, v.host_id, v.host_name)), v.want("PAIR_COMMIT"));
        EXPECT_EQ(to_hex(build_pair_nonce({v.pc, v.nc})), v.want("PAIR_NONCE"));
        EXPECT_EQ(to_hex(build_pair_reveal({v.r})), v.want("PAIR_REVEAL"));
        EXPECT_EQ(to_hex(build_pair_confirm({v.pc, m1})), v.want("PAIR_CONFIRM"));
        EXPECT_EQ(to_hex(build_pair_done({v.headset_id, m2})), v.want("PAIR_DONE"));
        EXPECT_EQ(to_hex(build_pair_refused()), v.want("PAIR_REFUSED"));
    }
}

// Parses the bytes of the vector file, not the output of the builders, so that the same mistake
// made in a builder and its parser cannot cancel out.
TEST(ProtocolPairing, KnownMessagesParseToTheirFields) {
    for (const auto& v : pairing_vectors()) {
        SCOPED_TRACE(v.host_name);
        const auto& e = *v.expected;
        const auto request = parse_pair_request(e["PAIR_REQUEST"].hex());
        ASSERT_TRUE(request);
        EXPECT_EQ(request->pc, v.pc);
        EXPECT_EQ(request->name, v.headset_name);

        const auto commit = parse_pair_commit(e["PAIR_COMMIT"].hex());
        ASSERT_TRUE(commit);
        EXPECT_EQ(commit->ph, v.ph);
        EXPECT_EQ(to_hex(commit->commitment), v.want("commitment"));
        EXPECT_EQ(commit->host_id, v.host_id);
        // The vector holds the full host name but the message carries the shortened one, so the
        // expected name goes through wire_name first.
        EXPECT_EQ(commit->name, std::string(wire_name(v.host_name)));

        const auto nonce = parse_pair_nonce(e["PAIR_NONCE"].hex());
        ASSERT_TRUE(nonce);
        EXPECT_EQ(nonce->pc, v.pc);
        EXPECT_EQ(nonce->nc, v.nc);

        const auto reveal = parse_pair_reveal(e["PAIR_REVEAL"].hex());
        ASSERT_TRUE(reveal);
        EXPECT_EQ(reveal->r, v.r);

        const auto confirm = parse_pair_confirm(e["PAIR_CONFIRM"].hex());
        ASSERT_TRUE(confirm);
        EXPECT_EQ(confirm->pc, v.pc);
        EXPECT_EQ(to_hex(confirm->m1), v.want("M1"));

        const auto done = parse_pair_done(e["PAIR_DONE"].hex());
        ASSERT_TRUE(done);
        EXPECT_EQ(done->headset_id, v.headset_id);
        EXPECT_EQ(to_hex(done->m2), v.want("M2"));

        // The refusal has no fields to hand back, so its parser gives a plain yes or no.
        EXPECT_TRUE(parse_pair_refused(e["PAIR_REFUSED"].hex()));
    }
    // The long host name went out as its first 32 bytes.
    const auto long_name = parse_pair_commit((*pairing_vectors()[2].expected)["PAIR_COMMIT"].hex());
    ASSERT_TRUE(long_name);
    EXPECT_EQ(long_name->name, "a-very-long-computer-name-that-e");
}

// Both sides run the pairing from the inputs alone (scalars, r, nc, ids), each with the Z its
// own key agreement gives, and reach the known messages and key.
TEST(ProtocolPairing, BothSidesFromTheInputsAlone) {
    // The agreement may be unavailable on the machine running the tests; the test is then reported
    // as skipped with the reason, not as passed.
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    for (const auto& v : pairing_vectors()) {
        SCOPED_TRACE(v.host_name);
        auto host = EcdhKeyPair::from_private_scalar(v.host_scalar, v.ph);
        auto headset = EcdhKeyPair::from_private_scalar(v.headset_scalar, v.pc);
        ASSERT_TRUE(host && headset);
        // From here on the exported keys are used in place of v.ph and v.pc, so the export is also
        // covered: a wrong byte order would change the commitment and the messages compared below.
        const PublicKey ph = ok(export_public_key(*host));
        const PublicKey pc = ok(export_public_key(*headset));

        // Host: commitment, then Z and T at the reveal.
        const Digest commitment = ok(pairing_commitment(v.r, ph, pc));
        const Bytes commit = build_pair_commit(ph, commitment, v.host_id, v.host_name);
        EXPECT_EQ(to_hex(commit), v.want("PAIR_COMMIT"));
        const SharedSecret host_z = ok(ecdh_shared_secret(*host, pc));
        const Digest host_t = ok(pairing_transcript(pc, ph, v.nc, v.r, v.host_id));

        // Headset: checks the commitment once r is revealed, computes its own Z, T and M1.
        const auto received = parse_pair_commit(commit);
        // The headset takes the host's key and id from the parsed message, not from the locals
        // above. The transcripts agree only if both survived building and parsing.
        ASSERT_TRUE(received);
        EXPECT_TRUE(macs_equal(ok(pairing_commitment(v.r, received->ph, pc)), received->commitment));
        const SharedSecret headset_z = ok(ecdh_shared_secret(*headset, received->ph));
        EXPECT_EQ(to_hex(headset_z), v.want("Z"));
        const Digest headset_t = ok(pairing_transcript(pc, received->ph, v.nc, v.r, received->host_id));
        const Digest m1 = ok(headset_confirmation(headset_z, headset_t));
        EXPECT_EQ(to_hex(build_pair_confirm({pc, m1})), v.want("PAIR_CONFIRM"));
        // Each side computes the code from its own view of the host's key, and the two must be
        // equal because it is what a user would compare.
        EXPECT_EQ(ok(pairing_code(pc, received->ph, v.nc, v.r)), ok(pairing_code(pc, ph, v.nc, v.r)));

        // Host: verifies M1 with its Z, derives K and answers M2; the headset checks M2.
        EXPECT_TRUE(macs_equal(ok(headset_confirmation(host_z, host_t)), m1));
        const PairingKey host_key = ok(derive_pairing_key(host_z, host_t));
        const Digest m2 = ok(host_completion(host_z, v.headset_id, host_t));
        EXPECT_EQ(to_hex(build_pair_done({v.headset_id, m2})), v.want("PAIR_DONE"));
        // The headset repeats the host's computation with its own Z and transcript, so a match
        // shows that the two sides hold the same values although neither Z was passed across.
        EXPECT_TRUE(macs_equal(ok(host_completion(headset_z, v.headset_id, headset_t)), m2));
        EXPECT_EQ(ok(derive_pairing_key(headset_z, headset_t)), host_key);
        EXPECT_EQ(to_hex(host_key), v.want("K"));
    }
}

// The code is padded to six digits, and the dialog form adds a space after the third. So 7042
// becomes 007042 in the log and 007 042 in the dialog, and 0 still shows six digits.
TEST(ProtocolPairing, CodeTextsKeepLeadingZeros) {
    struct Case {
        std::uint32_t code;
        const char* dialog;
        const char* log;
    };
    const Case cases[] = {
        {7042, "007 042", "007042"},
        {0, "000 000", "000000"},
        {999999, "999 999", "999999"},
        {100001, "100 001", "100001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_dialog_text(c.code), c.dialog);
        EXPECT_EQ(code_log_text(c.code), c.log);
    }
}

TEST(ProtocolSession, MacsSecretAndKeysMatchKnownAnswers) {
    const auto vectors = session_vectors();
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) {
        // The HELLO MAC covers the headset id and nc, as nh is not known when it is made. The
        // WELCOME MAC and the session secret take both nonces, so they can be computed only once
        // nh has been chosen.
        const Digest hello = ok(hello_mac(v.key, v.headset_id, v.nc));
        EXPECT_EQ(to_hex(hello), v.want("HELLO_MAC"));
        EXPECT_EQ(to_hex(build_hello({v.headset_id, v.nc, hello})), v.want("HELLO"));
        const Digest welcome = ok(welcome_mac(v.key, v.nc, v.nh));
        EXPECT_EQ(to_hex(welcome), v.want("WELCOME_MAC"));
        EXPECT_EQ(to_hex(build_welcome({v.nh, welcome})), v.want("WELCOME"));

        const Digest secret = ok(session_secret(v.key, v.nc, v.nh));
        EXPECT_EQ(to_hex(secret), v.want("session_secret"));
        // One secret gives two keys, one for each direction. Both are compared by name, so an
        // exchange of the two would be noticed here before any cipher is built.
        const SessionKeys keys = ok(derive_session_keys(secret));
        EXPECT_EQ(to_hex(keys.host_to_headset), v.want("host_to_headset_key"));
        EXPECT_EQ(to_hex(keys.headset_to_host), v.want("headset_to_host_key"));

        const auto parsed_hello = parse_hello((*v.expected)["HELLO"].hex());
        ASSERT_TRUE(parsed_hello);
        EXPECT_EQ(parsed_hello->headset_id, v.headset_id);
        EXPECT_EQ(parsed_hello->nc, v.nc);
        EXPECT_TRUE(macs_equal(hello, parsed_hello->mac));
        const auto parsed_welcome = parse_welcome((*v.expected)["WELCOME"].hex());
        ASSERT_TRUE(parsed_welcome);
        EXPECT_EQ(parsed_welcome->nh, v.nh);
        EXPECT_TRUE(macs_equal(welcome, parsed_welcome->mac));
    }
}

// The ciphers of derive_session must talk to ciphers built straight from the known keys with
// each direction's nonce prefix; a swapped key or prefix would fail to open.
TEST(ProtocolSession, DerivedCiphersUseEachDirectionsKeyAndPrefix) {
    for (const auto& v : session_vectors()) {
        auto setup = derive_session(v.key, v.nc, v.nh);
        ASSERT_TRUE(setup) << setup.error().message;
        EXPECT_EQ(to_hex(setup->welcome_mac), v.want("WELCOME_MAC"));
        // These are the host's ends: it seals with host_to_headset and opens with headset_to_host.
        // The reference is not const because sealing advances the cipher's counter.
        SessionCiphers& host = setup->ciphers;
        EXPECT_EQ(host.host_to_headset.nonce_prefix(), 0x53430001u);
        EXPECT_EQ(host.headset_to_host.nonce_prefix(), 0x53430002u);
        // Zero means that nothing has been sealed or opened yet. The counter goes up before it is
        // used, so the first datagram below carries 1.
        EXPECT_EQ(host.host_to_headset.counter(), 0u);
        EXPECT_EQ(host.headset_to_host.counter(), 0u);

        // The headset's ends are built from the keys in the vector file and not from a second
        // derive_session call, which would agree with the first even if both had the keys
        // exchanged.
        auto headset_receive =
            SessionCipher::create(array_of<32>((*v.expected)["host_to_headset_key"]), kHostToHeadsetNoncePrefix);
        auto headset_send =
            SessionCipher::create(array_of<32>((*v.expected)["headset_to_host_key"]), kHeadsetToHostNoncePrefix);
        ASSERT_TRUE(headset_receive && headset_send);

        // Host to headset: a STATUS, the first datagram of the session, carries counter 1.
        std::uint8_t plain[kDatagramBufferSize];
        std::uint8_t wire[kDatagramBufferSize];
        std::uint8_t opened[kDatagramBufferSize];
        const StatusMessage status{1920, 1080, 72, 2, 5, 2560, 1440, 125};
        const std::size_t status_size = write_status(status, plain);
        auto sealed = host.host_to_headset.seal(kTypeStatus, ByteView(plain, status_size), wire);
        ASSERT_TRUE(sealed);
        // The overhead is 25 bytes, as the sizes further down show: 20 + 25 = 45 for the REPORT
        // and 8 + 25 = 33 for the PONG. This 16-byte STATUS therefore takes 41 bytes.
        EXPECT_EQ(*sealed, status_size + kSealOverhead);
        // The counter travels in clear as eight little-endian bytes right after the first byte of
        // the datagram.
        EXPECT_EQ(load_u64le(wire + 1), 1u);
        auto got = headset_receive->open(ByteView(wire, *sealed), opened);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->type, kTypeStatus);
        EXPECT_EQ(parse_status(ByteView(opened, got->length)), status);

        // Headset to host: a 20-byte REPORT is a 45-byte datagram, its PONG a 33-byte one.
        const std::array<std::uint8_t, 8> echo{1, 2, 3, 4, 5, 6, 7, 8};
        const std::size_t report_size = write_report({10, 1, 0}, echo, plain);
        sealed = headset_send->seal(kTypeReport, ByteView(plain, report_size), wire);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(*sealed, 45u);
        got = host.headset_to_host.open(ByteView(wire, *sealed), opened);
        ASSERT_TRUE(got) << got.error().message;
        const ReportMessage report = parse_report(ByteView(opened, got->length));
        ASSERT_TRUE(report.echo);
        // The PONG is built from the echo that the host decrypted, not from the local array, so
        // the last comparison covers the whole way there and back under both keys.
        const std::size_t pong_size = write_pong(*report.echo, plain);
        sealed = host.host_to_headset.seal(kTypePong, ByteView(plain, pong_size), wire);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(*sealed, 33u);
        got = headset_receive->open(ByteView(wire, *sealed), opened);
        ASSERT_TRUE(got);
        EXPECT_EQ(parse_pong(ByteView(opened, got->length)), echo);
    }
}

TEST(ProtocolSession, MacComparisonLooksAtEveryByte) {
    // Copied by value because front() refers into a temporary vector that is gone after this
    // statement.
    const auto v = session_vectors().front();
    const Digest expected = ok(hello_mac(v.key, v.headset_id, v.nc));
    const Bytes received((*v.expected)["HELLO_MAC"].hex());
    EXPECT_TRUE(macs_equal(expected, received));
    // One bit is flipped at each position in turn, so a comparison that stops early or skips a
    // byte would accept one of these MACs.
    for (std::size_t i = 0; i < received.size(); ++i) {
        Bytes forged = received;
        forged[i] ^= 0x01;
        EXPECT_FALSE(macs_equal(expected, forged)) << "byte " << i;
    }
    // The first 31 bytes match and the longer value starts with the full MAC, so these can be
    // refused only by comparing the lengths too.
    EXPECT_FALSE(macs_equal(expected, ByteView(received).first(31)));
    Bytes longer = received;
    longer.push_back(0);
    EXPECT_FALSE(macs_equal(expected, longer));
    EXPECT_FALSE(macs_equal(expected, {}));

    // Another key, or another id, gives another MAC.
    PairingKey other_key = v.key;
    // One flipped bit in the last byte of the key, and further down one in the first byte of the
    // id, must each be enough to change the MAC.
    other_key[31] ^= 0x80;
    EXPECT_FALSE(macs_equal(ok(hello_mac(other_key, v.headset_id, v.nc)), received));
    HeadsetId other_id = v.headset_id;
    other_id[0] ^= 0x01;
    EXPECT_FALSE(macs_equal(ok(hello_mac(v.key, other_id, v.nc)), received));
}

// ---- Clear message framing ----------------------------------------------------------------

struct ClearCase {
    // The parsers return different types, so each is wrapped in a function that tells only whether
    // it accepted the bytes. One loop can then put all messages through the same checks.
    const char* name;
    Bytes valid;
    std::function<bool(ByteView)> parses;
};

// The order matters: ParsersRefuseWrongSizeVersionAndType pairs these entries by index with its
// table of sizes. The two references stay good after their temporary vectors are gone, since they
// lead into the static JSON.
std::vector<ClearCase> clear_cases() {
    const auto& pairing = *pairing_vectors().front().expected;
    const auto& session = *session_vectors().front().expected;
    return {
        {"HELLO", session["HELLO"].hex(), [](ByteView d) { return parse_hello(d).has_value(); }},
        {"WELCOME", session["WELCOME"].hex(), [](ByteView d) { return parse_welcome(d).has_value(); }},
        {"PAIR_REQUEST", pairing["PAIR_REQUEST"].hex(), [](ByteView d) { return parse_pair_request(d).has_value(); }},
        {"PAIR_COMMIT", pairing["PAIR_COMMIT"].hex(), [](ByteView d) { return parse_pair_commit(d).has_value(); }},
        {"PAIR_NONCE", pairing["PAIR_NONCE"].hex(), [](ByteView d) { return parse_pair_nonce(d).has_value(); }},
        {"PAIR_REVEAL", pairing["PAIR_REVEAL"].hex(), [](ByteView d) { return parse_pair_reveal(d).has_value(); }},
        {"PAIR_CONFIRM", pairing["PAIR_CONFIRM"].hex(), [](ByteView d) { return parse_pair_confirm(d).has_value(); }},
        {"PAIR_DONE", pairing["PAIR_DONE"].hex(), [](ByteView d) { return parse_pair_done(d).has_value(); }},
        {"PAIR_REFUSED", pairing["PAIR_REFUSED"].hex(), [](ByteView d) { return parse_pair_refused(d); }},
    };
}

TEST(ProtocolClear, ParsersRefuseWrongSizeVersionAndType) {
    // Same order as clear_cases(). The two zeros stand for PAIR_REQUEST and PAIR_COMMIT, whose
    // size depends on the name they carry and is not compared here.
    const std::size_t fixed_sizes[] = {
        kHelloSize,    kWelcomeSize,    0, 0, kPairNonceSize, kPairRevealSize, kPairConfirmSize,
        kPairDoneSize, kPairRefusedSize};
    const auto cases = clear_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (fixed_sizes[i] != 0) {
            EXPECT_EQ(c.valid.size(), fixed_sizes[i]);
        }
        EXPECT_TRUE(c.parses(c.valid));

        const Bytes shorter(c.valid.begin(), c.valid.end() - 1);
        EXPECT_FALSE(c.parses(shorter));
        Bytes longer = c.valid;
        // A space could pass as one more character of a name, so for the two named messages it is
        // the length byte, now one too small, that gives the extra byte away.
        longer.push_back(0x20);
        EXPECT_FALSE(c.parses(longer));
        // Byte 1 holds the version. The type and the size stay right, so the version is the one
        // thing left to refuse.
        for (std::uint8_t version : {0, 1, 3, 0xFF}) {
            Bytes other = c.valid;
            other[1] = version;
            EXPECT_FALSE(c.parses(other)) << "version " << int(version);
        }
        for (const auto& other_case : cases) {
            // Skips the case itself, compared by address. Each other type is put in front of this
            // message's own body, and the parser must refuse it although the size still fits; this
            // needs all the type bytes to be distinct.
            if (&other_case == &c) continue;
            Bytes retyped = c.valid;
            retyped[0] = other_case.valid[0];
            EXPECT_FALSE(c.parses(retyped)) << "type " << int(other_case.valid[0]);
        }
        EXPECT_FALSE(c.parses({}));
        // A single byte holds the type but leaves no version to read.
        EXPECT_FALSE(c.parses(ByteView(c.valid).first(1)));
    }
}

// A named message with its name bytes `name` and length byte `length`.
Bytes named(std::uint8_t type, std::size_t base_size, std::size_t length, const Bytes& name) {
    Bytes out(base_size, 0x11);
    out[0] = type;
    out[1] = kProtocolVersion;
    out[base_size - 1] = static_cast<std::uint8_t>(length);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

TEST(ProtocolClear, NameLengthMustBeAtMost32AndMatchTheSize) {
    struct Case {
        std::size_t length;
        std::size_t name_bytes;
        bool accepted;
    };
    // With 33 and 255 the length byte and the size agree, so the limit of 32 alone refuses them.
    // The pairs 5/4, 5/6 and 0/1 are within the limit but do not match the bytes present.
    const Case cases[] = {
        {0, 0, true},  {7, 7, true},  {32, 32, true},    {33, 33, false},
        {5, 4, false}, {5, 6, false}, {255, 255, false}, {0, 1, false},
    };
    for (const auto& c : cases) {
        const Bytes name(c.name_bytes, 'n');
        SCOPED_TRACE(testing::Message() << "L=" << c.length << " with " << c.name_bytes << " bytes");
        const Bytes request = named(kTypePairRequest, kPairRequestBaseSize, c.length, name);
        EXPECT_EQ(parse_pair_request(request).has_value(), c.accepted);
        const Bytes commit = named(kTypePairCommit, kPairCommitBaseSize, c.length, name);
        EXPECT_EQ(parse_pair_commit(commit).has_value(), c.accepted);
    }
}

TEST(ProtocolClear, NamesAreCleanedOnReadAndCutOnWrite) {
    const auto request = parse_pair_request(named(kTypePairRequest, kPairRequestBaseSize, 0, {}));
    ASSERT_TRUE(request);
    // An empty name is valid on the wire and is replaced by this default when read.
    EXPECT_EQ(request->name, "Casque");
    const Bytes raw = {' ', 'Q', 0x01, 0xFF, ' '};
    const auto commit = parse_pair_commit(named(kTypePairCommit, kPairCommitBaseSize, raw.size(), raw));
    ASSERT_TRUE(commit);
    // Of the five raw bytes the outer spaces are trimmed, the control byte 0x01 is dropped, and
    // 0xFF, which is not valid UTF-8, becomes the three-byte replacement character U+FFFD.
    EXPECT_EQ(commit->name, "Q\xEF\xBF\xBD");

    const PublicKey pc{};
    const Bytes forty = build_pair_request(pc, std::string(40, 'Z'));
    EXPECT_EQ(forty.size(), kPairRequestBaseSize + 32);
    // The length byte of a request sits at offset 66, after the type, the version and the 64-byte
    // key: 1 + 1 + 64.
    EXPECT_EQ(forty[66], 32);
    // é straddles bytes 32 and 33: cut before it.
    const Bytes accented = build_pair_request(pc, std::string(31, 'a') + "\xC3\xA9");
    // The name is 31 + 2 = 33 bytes. A cut at 32 would keep the first half of the last character,
    // so that character goes as a whole and 31 bytes remain.
    EXPECT_EQ(accented.size(), kPairRequestBaseSize + 31);
    EXPECT_EQ(accented[66], 31);
    const Bytes commit_bytes = build_pair_commit({}, {}, {}, std::string(50, 'h'));
    EXPECT_EQ(commit_bytes.size(), kPairCommitBaseSize + 32);
    // Offset 114 is 2 bytes of type and version, the 64-byte key, the 32-byte commitment and the
    // 16-byte host id.
    EXPECT_EQ(commit_bytes[114], 32);
}

// ---- Protected plaintexts -----------------------------------------------------------------

TEST(ProtocolInput, LayoutAndExactSize) {
    InputMessage message;
    message.x = 0x1234;
    message.y = 0xABCD;
    message.flags = kInputPositionValid;
    message.buttons = kButtonLeft | kButtonMiddle;
    message.wheel_vertical = -120;
    message.wheel_horizontal = 240;
    message.first_key_sequence = 7;
    const KeyEvent keys[] = {{0x41, 'a', 0}, {0x0D, 0, kKeyRelease | kKeyExtended}};
    std::uint8_t out[kDatagramBufferSize];
    const std::size_t size = write_input(message, keys, out);
    ASSERT_EQ(size, 29u);
    EXPECT_EQ(size + kSealOverhead, 54u);  // n = 2 on the wire
    // Little-endian throughout: x, y, flags and buttons, two signed 32-bit wheel values (-120 is
    // 88ffffff), the first key sequence, and the key count at offset 18. Each key then takes 5
    // bytes: code, character and flags. Two keys make 19 + 2 * 5 = 29.
    EXPECT_EQ(to_hex(ByteView(out, size)),
              "3412cdab0105"
              "88ffffff"
              "f0000000"
              "07000000"
              "02"
              "4100610000"
              "0d00000005");

    const auto parsed = parse_input(ByteView(out, size));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->x, 0x1234);
    EXPECT_EQ(parsed->y, 0xABCD);
    EXPECT_EQ(parsed->flags, kInputPositionValid);
    EXPECT_EQ(parsed->buttons, kButtonLeft | kButtonMiddle);
    EXPECT_EQ(parsed->wheel_vertical, -120);
    EXPECT_EQ(parsed->wheel_horizontal, 240);
    EXPECT_EQ(parsed->first_key_sequence, 7u);
    ASSERT_EQ(parsed->key_count(), 2u);
    EXPECT_EQ(parsed->key(0), keys[0]);
    EXPECT_EQ(parsed->key(1), keys[1]);

    // The plaintext must be exactly 19 + 5·n bytes (datagram 53 and 55 refused for n = 2).
    EXPECT_FALSE(parse_input(ByteView(out, size - 1)));
    // Gives the extra byte a defined value before it is read. The count still says 2, so 30 bytes
    // are one too many; the last check stops at 18 bytes, just before the count itself.
    out[size] = 0;
    EXPECT_FALSE(parse_input(ByteView(out, size + 1)));
    EXPECT_FALSE(parse_input(ByteView(out, 18)));
}

TEST(ProtocolInput, KeyCountLimits) {
    std::vector<KeyEvent> keys(32, KeyEvent{0x20, ' ', kKeyCharacter});
    std::uint8_t out[kDatagramBufferSize];
    const std::size_t size = write_input({}, keys, out);
    // 32 keys are the most one message can carry: 19 + 160 = 179 bytes.
    ASSERT_EQ(size, 19u + 5 * 32);
    const auto parsed = parse_input(ByteView(out, size));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key_count(), 32u);
    EXPECT_EQ(parsed->key(31), keys[31]);

    const std::size_t empty = write_input({}, {}, out);
    ASSERT_EQ(empty, 19u);
    ASSERT_TRUE(parse_input(ByteView(out, empty)));
    EXPECT_EQ(parse_input(ByteView(out, empty))->key_count(), 0u);

    keys.push_back(keys.back());
    // One key too many writes nothing and returns 0; the list is not cut to 32, so the caller has
    // to split it.
    EXPECT_EQ(write_input({}, keys, out), 0u);
    // A received n of 33 with a matching size is still refused.
    std::uint8_t forged[19 + 5 * 33] = {};
    // The size, 19 + 165 = 184, agrees with the count, which leaves the limit on n as the reason
    // to refuse.
    forged[18] = 33;
    EXPECT_FALSE(parse_input(forged));
}

TEST(ProtocolReport, CountersAndEchoByLength) {
    const std::array<std::uint8_t, 8> echo{1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[32] = {};
    ASSERT_EQ(write_report({100, 3, 9}, echo, out), 20u);
    EXPECT_EQ(to_hex(ByteView(out, 20)), "6400000003000000090000000102030405060708");
    ASSERT_EQ(write_report({100, 3, 9}, std::nullopt, out), 12u);

    struct Case {
        std::size_t length;
        bool counters;
        bool echo;
    };
    // The counters need 12 bytes and the echo 8 more. A part that is incomplete is left out
    // without failing the rest: 19 bytes give the counters but no echo, and 25 bytes give both,
    // with the tail ignored.
    const Case cases[] = {{0, false, false}, {11, false, false}, {12, true, false},
                          {19, true, false}, {20, true, true},   {25, true, true}};
    // Writes the long form again, so the cases do not depend on what the 12-byte write left in the
    // buffer.
    write_report({100, 3, 9}, echo, out);
    for (const auto& c : cases) {
        const ReportMessage report = parse_report(ByteView(out, c.length));
        EXPECT_EQ(report.counters.has_value(), c.counters) << c.length;
        EXPECT_EQ(report.echo.has_value(), c.echo) << c.length;
        if (report.counters) {
            EXPECT_EQ(report.counters->frames_received, 100u);
            EXPECT_EQ(report.counters->frames_lost, 3u);
            EXPECT_EQ(report.counters->third, 9u);
        }
        if (report.echo) {
            EXPECT_EQ(*report.echo, echo);
        }
    }
}

TEST(ProtocolHeadsetState, FieldsReadByLength) {
    std::uint8_t out[16] = {};
    HeadsetStateMessage full;
    full.requested_width = 1832;
    full.display_rate = 90;
    full.pointer = HeadsetStateMessage::Pointer{kHeadsetDrawsPointer, 0x11223344};
    ASSERT_EQ(write_headset_state(full, out), 8u);
    // Width in 2 bytes (1832 is 0x0728), display rate in 1, then the pointer part in 5: its flags
    // and a 32-bit shape serial.
    EXPECT_EQ(to_hex(ByteView(out, 8)), "28075a0144332211");

    EXPECT_FALSE(parse_headset_state({}));
    EXPECT_FALSE(parse_headset_state(ByteView(out, 1)));
    const auto width_only = parse_headset_state(ByteView(out, 2));
    ASSERT_TRUE(width_only);
    EXPECT_EQ(width_only->requested_width, 1832);
    EXPECT_FALSE(width_only->display_rate);
    EXPECT_FALSE(width_only->pointer);
    // At 7 bytes the pointer part is one byte short, so it is reported as absent while the width
    // and rate before it are still read. A message is refused only when even the 2-byte width is
    // incomplete.
    const auto with_rate = parse_headset_state(ByteView(out, 7));
    ASSERT_TRUE(with_rate);
    EXPECT_EQ(with_rate->display_rate, 90);
    EXPECT_FALSE(with_rate->pointer);
    const auto all = parse_headset_state(ByteView(out, 8));
    ASSERT_TRUE(all && all->pointer);
    EXPECT_EQ(all->pointer->flags, kHeadsetDrawsPointer);
    EXPECT_EQ(all->pointer->shape_serial, 0x11223344u);

    HeadsetStateMessage short_form;
    short_form.requested_width = 3;
    // The writer sends no more than what is set, and the size tells the reader which fields are
    // there: 2 bytes for the width alone, 3 with the rate.
    EXPECT_EQ(write_headset_state(short_form, out), 2u);
    short_form.display_rate = 72;
    EXPECT_EQ(write_headset_state(short_form, out), 3u);
}

TEST(ProtocolGamepad, ReportPassesUnchangedAndMouseIsOptional) {
    GamepadMessage message;
    message.index = 1;
    message.flags = kGamepadConnected;
    message.report = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    message.mouse = GamepadMessage::RelativeMouse{-3, 1000};
    std::uint8_t out[32] = {};
    ASSERT_EQ(write_gamepad(message, out), 24u);
    // Index and flags, the 12 report bytes as given, 2 reserved bytes written as zero, then the
    // mouse movement as two signed 32-bit values: 2 + 12 + 2 + 8 = 24.
    EXPECT_EQ(to_hex(ByteView(out, 24)),
              "0101"
              "0102030405060708090a0b0c"
              "0000"
              "fdffffff"
              "e8030000");

    out[14] = 0xAA;  // reserved bytes are not read
    out[15] = 0xBB;
    EXPECT_FALSE(parse_gamepad(ByteView(out, 15)));
    // The fixed part ends at 16 bytes. With 23 the mouse part lacks one byte, so the message is
    // accepted without it.
    for (std::size_t length : {16u, 23u}) {
        const auto parsed = parse_gamepad(ByteView(out, length));
        ASSERT_TRUE(parsed) << length;
        EXPECT_EQ(parsed->index, 1);
        EXPECT_EQ(parsed->flags, kGamepadConnected);
        EXPECT_EQ(parsed->report, message.report);
        EXPECT_FALSE(parsed->mouse) << length;
    }
    const auto with_mouse = parse_gamepad(ByteView(out, 24));
    ASSERT_TRUE(with_mouse && with_mouse->mouse);
    EXPECT_EQ(with_mouse->mouse->x, -3);
    EXPECT_EQ(with_mouse->mouse->y, 1000);

    message.mouse.reset();
    EXPECT_EQ(write_gamepad(message, out), 16u);
}

TEST(ProtocolHostMessages, StatusPongRumbleAndPointerLayouts) {
    std::uint8_t out[32] = {};
    const StatusMessage status{1920, 1080, 72, 2, 0x01020304, 2560, 1440, 125};
    ASSERT_EQ(write_status(status, out), 16u);
    // Width 1920 is 0x0780 and goes out as 8007. The fields take 2, 2, 1, 1, 4, 2, 2 and 2 bytes,
    // 16 in all.
    EXPECT_EQ(to_hex(ByteView(out, 16)), "80073804480204030201000aa0057d00");
    EXPECT_EQ(parse_status(ByteView(out, 16)), status);
    EXPECT_FALSE(parse_status(ByteView(out, 15)));

    ASSERT_EQ(write_pong({9, 8, 7, 6, 5, 4, 3, 2}, out), 8u);
    EXPECT_EQ(to_hex(ByteView(out, 8)), "0908070605040302");
    EXPECT_FALSE(parse_pong(ByteView(out, 7)));

    ASSERT_EQ(write_rumble({2, 255, 16}, out), 3u);
    EXPECT_EQ(to_hex(ByteView(out, 3)), "02ff10");
    EXPECT_EQ(parse_rumble(ByteView(out, 3)), (RumbleMessage{2, 255, 16}));
    EXPECT_FALSE(parse_rumble(ByteView(out, 2)));

    const PointerMessage pointer{true, 0x8000, 1, 5};
    ASSERT_EQ(write_pointer(pointer, out), 9u);
    // One byte for the flag, two for each coordinate and four for the last value, with no padding
    // between them.
    EXPECT_EQ(to_hex(ByteView(out, 9)), "010080010005000000");
    EXPECT_EQ(parse_pointer(ByteView(out, 9)), pointer);
    EXPECT_FALSE(parse_pointer(ByteView(out, 8)));
}

// The host's error after the 16 bytes: its count, then UTF-8 cut at a character boundary.
TEST(ProtocolHostMessages, StatusCarriesTheHostsErrorAfterItsSixteenBytes) {
    std::array<std::uint8_t, kMaxStatusSize> out{};
    const StatusMessage status{1920, 1080, 72, 2, 7, 2560, 1440, 125};
    ASSERT_EQ(write_status(status, "", out), 16u);  // no error: the plain STATUS
    EXPECT_FALSE(parse_status_error(ByteView(out.data(), 16)));

    // 16 bytes of STATUS, one count byte and 10 characters make 27.
    ASSERT_EQ(write_status(status, "no capture", out), 27u);
    EXPECT_EQ(to_hex(ByteView(out.data() + 16, 11)), "0a6e6f2063617074757265");
    // The status parser does not mind the bytes after the sixteenth, so the same datagram serves a
    // reader that knows nothing of the error text.
    EXPECT_EQ(parse_status(ByteView(out.data(), 27)), status);
    EXPECT_EQ(parse_status_error(ByteView(out.data(), 27)), "no capture");
    EXPECT_FALSE(parse_status_error(ByteView(out.data(), 26)));  // the count does not match
    EXPECT_FALSE(parse_status_error(ByteView(out.data(), 17)));

    // 254 ASCII bytes then "é" (2 bytes): 256 bytes, cut before the "é".
    const std::string long_error = std::string(254, 'x') + "\xC3\xA9";
    const std::size_t size = write_status(status, long_error, out);
    // The count is a single byte, so at most 255 bytes of text fit. Stopping at 255 would split
    // the last character, which is why 254 are sent.
    ASSERT_EQ(size, 16u + 1 + 254);
    EXPECT_EQ(parse_status_error(ByteView(out.data(), size)), std::string(254, 'x'));

    // Control characters from the network are dropped.
    out[16] = 3;
    out[17] = 'a';
    out[18] = '\n';
    out[19] = 'b';
    // The count covers the bytes as sent, 3 here, and is checked against the size 16 + 1 + 3 = 20
    // before the newline is dropped. The text can thus be shorter than its count.
    EXPECT_EQ(parse_status_error(ByteView(out.data(), 20)), "ab");

    std::array<std::uint8_t, 20> small{};
    // 20 bytes would hold the plain STATUS but not the 27 needed with the error. The builder
    // writes nothing rather than dropping the text.
    EXPECT_EQ(write_status(status, "no capture", small), 0u);
}

TEST(ProtocolHostMessages, BuildersRefuseBuffersThatAreTooSmall) {
    struct Case {
        const char* name;
        std::size_t size;
        std::function<std::size_t(MutableByteView)> write;
    };
    const KeyEvent key{1, 2, 3};
    // Each size is exactly what the call needs, so one byte less must give 0. For REPORT and
    // HEADSET_STATE the smaller buffer would still hold a shorter form of the message, and the
    // builder must not fall back to it.
    const Case cases[] = {
        {"STATUS", 16, [](MutableByteView o) { return write_status({}, o); }},
        {"PONG", 8, [](MutableByteView o) { return write_pong({}, o); }},
        {"RUMBLE", 3, [](MutableByteView o) { return write_rumble({}, o); }},
        {"POINTER", 9, [](MutableByteView o) { return write_pointer({}, o); }},
        {"INPUT", 24, [&](MutableByteView o) { return write_input({}, std::span(&key, 1), o); }},
        {"REPORT", 20, [](MutableByteView o) { return write_report({}, std::array<std::uint8_t, 8>{}, o); }},
        {"HEADSET_STATE", 3,
         [](MutableByteView o) {
             return write_headset_state({640, std::uint8_t{90}, std::nullopt}, o);
         }},
        {"GAMEPAD", 16, [](MutableByteView o) { return write_gamepad({}, o); }},
    };
    std::uint8_t buffer[64];
    for (const auto& c : cases) {
        EXPECT_EQ(c.write(MutableByteView(buffer, c.size - 1)), 0u) << c.name;
        EXPECT_EQ(c.write(MutableByteView(buffer, c.size)), c.size) << c.name;
    }
}

TEST(ProtocolHostMessages, DpiScalePercent) {
    struct Case {
        std::optional<std::uint32_t> dpi;
        std::uint16_t percent;
    };
    // The percentage is dpi * 100 / 96, so 120 gives 125. The two ends differ: 47 would give
    // 48.96, below 50, and falls back to 100, while 2000 is held at the upper limit of 500. An
    // unknown or zero dpi also gives 100.
    const Case cases[] = {
        {std::nullopt, 100}, {0, 100},   {47, 100},  {48, 50},   {96, 100},  {97, 101},   {120, 125},
        {144, 150},          {192, 200}, {460, 479}, {461, 480}, {480, 500}, {2000, 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dpi_scale_percent(c.dpi), c.percent) << c.dpi.value_or(0);
    }
}

TEST(ProtocolHostMessages, PointerCoordinatesClampAndScale) {
    struct Case {
        std::int64_t position;
        std::uint32_t size;
        std::uint16_t wire;
    };
    // The position is clamped to 0..size - 1, multiplied by 65535 and divided by size - 1,
    // rounding down: 960 * 65535 / 1919 is 32784.6 and gives 32784. The last pixel thus lands on
    // 65535. Sizes 0 and 1 give 0, as there is nothing to divide by.
    const Case cases[] = {
        {0, 1920, 0},      {1919, 1920, 65535}, {2500, 1920, 65535}, {-40, 1920, 0}, {960, 1920, 32784},
        {100, 1080, 6073}, {0, 1, 0},           {5, 1, 0},           {1, 2, 65535},  {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pointer_wire_coordinate(c.position, c.size), c.wire) << c.position << " of " << c.size;
    }
}

TEST(ProtocolHostMessages, PointerShapePieces) {
    Bytes image(32 * 32 * 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t out[kDatagramBufferSize];

    PointerShapePiece piece;
    piece.serial = 9;
    piece.width = 32;
    piece.height = 32;
    piece.hot_x = 40;  // outside: clamped to 31
    piece.hot_y = 3;
    piece.offset = 1200;
    piece.bytes = ByteView(image).subspan(1200, 1200);
    const std::size_t size = write_pointer_shape(piece, out);
    ASSERT_EQ(size, 1220u);
    EXPECT_EQ(size + kSealOverhead, 1245u);  // the largest datagram the host sends
    // Serial, width, height, hot spot, offset (1200 is 0x04b0) and total size, 20 bytes in all.
    // The total is not set on the piece: the writer works it out as 32 * 32 * 4 = 4096.
    EXPECT_EQ(to_hex(ByteView(out, 20)),
              "09000000"
              "2000"
              "2000"
              "1f00"
              "0300"
              "b0040000"
              "00100000");

    const auto parsed = parse_pointer_shape(ByteView(out, size));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->serial, 9u);
    EXPECT_EQ(parsed->hot_x, 31);
    EXPECT_EQ(parsed->hot_y, 3);
    EXPECT_EQ(parsed->offset, 1200u);
    EXPECT_EQ(parsed->total_bytes, 4096u);
    // The form with both end iterators also compares the lengths, so a piece that came back short
    // would fail.
    EXPECT_TRUE(std::equal(parsed->bytes.begin(), parsed->bytes.end(), image.begin() + 1200, image.begin() + 2400));

    piece.offset = 3600;
    piece.bytes = ByteView(image).subspan(3600);  // the last, shorter piece
    // 4096 - 3600 leaves 496 bytes for the last piece.
    EXPECT_EQ(write_pointer_shape(piece, out), 20u + 496);
    piece.bytes = ByteView(image).subspan(2800, 1200);  // would run past the image
    // The offset field is still 3600, and 3600 + 1200 = 4800 goes beyond 4096. The bytes
    // themselves lie inside the image; it is the stated offset that counts.
    EXPECT_EQ(write_pointer_shape(piece, out), 0u);
    Bytes big(1201);
    PointerShapePiece too_long = piece;
    // A 64 by 64 shape has 16384 bytes, so 1201 bytes at offset 0 stay within the total and it is
    // the limit of 1200 per piece that refuses them.
    too_long.width = too_long.height = 64;
    too_long.offset = 0;
    too_long.bytes = big;
    EXPECT_EQ(write_pointer_shape(too_long, out), 0u);

    EXPECT_FALSE(parse_pointer_shape(ByteView(out, 19)));
    // A total that is not width × height × 4, or a piece beyond the total, is refused.
    piece.offset = 0;
    piece.bytes = ByteView(image).first(100);
    const std::size_t small = write_pointer_shape(piece, out);
    ASSERT_EQ(small, 120u);
    // The total is at offset 16 of the header and the piece's own offset at 12, so each can be
    // altered without touching the rest.
    store_u32le(out + 16, 4097);
    EXPECT_FALSE(parse_pointer_shape(ByteView(out, small)));
    // The right total is put back first, so that the next refusal comes from the offset alone:
    // 4000 + 100 = 4100 is past 4096.
    store_u32le(out + 16, 4096);
    store_u32le(out + 12, 4000);
    EXPECT_FALSE(parse_pointer_shape(ByteView(out, small)));
}

}  // namespace
}  // namespace veilcast
