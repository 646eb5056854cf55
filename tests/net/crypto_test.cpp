/*
 * Checks hashing, AES-256-GCM, P-256 key agreement and the datagram cipher against published
 * vectors, the protocol's known answers and hand-made edge cases. The vector tests parse a JSON
 * file, skip what does not apply, compare, and count the cases, so that a filter matching nothing
 * fails the test. A small P-256 implementation supplies the public points that the key import
 * needs and an independent check of generated keys. The cipher tests seal with one SessionCipher
 * and open with another; each keeps its own counter, so the order of calls matters.
 */
#include "net/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/crypto_capabilities.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"
#include "support/testdata.hpp"

namespace veilcast {

namespace {

using test::from_hex;
using test::Json;
using test::to_hex;

Json vectors(const std::string& name) { return Json::parse_file(test::testdata_path(name)); }

template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes& bytes) {
    std::array<std::uint8_t, N> out{};
    // This only records a failure and goes on, so the copy below is bounded by the shorter length:
    // missing bytes stay zero and surplus ones are left out.
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// ---- A small reference of P-256 arithmetic ------------------------------------------------
// The ECDH vectors give only the private scalar, and CNG imports a private key only together
// with its public point, so the tests compute that point here: 32-bit limbs in Montgomery form,
// Jacobian coordinates, plain double-and-add. Slow and not constant-time; for tests only.
namespace p256 {

using Fe = std::array<std::uint32_t, 8>;  // little-endian limbs
// The field prime 2²⁵⁶ − 2²²⁴ + 2¹⁹² + 2⁹⁶ − 1, lowest limb first. The first three limbs are the
// 2⁹⁶ − 1, the limb 1 at index 6 is 2¹⁹², and the top limb is 2²⁵⁶ − 2²²⁴.
constexpr Fe kP = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 1, 0xFFFFFFFF};
constexpr std::uint32_t kN0 = 1;  // −p⁻¹ mod 2³²: p ≡ −1 mod 2³²

// Turns the byte order round limb by limb: limb 0 comes from bytes 28 to 31 and limb 7 from bytes
// 0 to 3. The value is not reduced, so a caller that may hold p or more has to check it with
// less_than_p().
Fe from_be(const std::uint8_t* p) {
    Fe out{};
    for (int i = 0; i < 8; ++i) out[i] = load_u32be(p + 28 - 4 * i);
    return out;
}
void to_be(const Fe& a, std::uint8_t* p) {
    for (int i = 0; i < 8; ++i) store_u32be(p + 28 - 4 * i, a[i]);
}
// Compares from the top limb down, where the first difference decides. Equality falls through to
// false, so p itself counts as not reduced.
bool less_than_p(const Fe& a) {
    for (int i = 7; i >= 0; --i) {
        if (a[i] != kP[i]) return a[i] < kP[i];
    }
    return false;
}
bool is_zero(const Fe& a) {
    return std::all_of(a.begin(), a.end(), [](std::uint32_t v) { return v == 0; });
}

// Subtracts p once and drops the last borrow. When add() or mul() has carried out of the top limb,
// that borrow cancels the carry, which is not part of `a`.
Fe sub_p(const Fe& a) {
    Fe out{};
    std::int64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        // Signed 64 bits hold the negative case: 0 − 0xFFFFFFFF stores 1, the difference mod 2³²,
        // and borrows 1 from the next limb.
        const std::int64_t d = static_cast<std::int64_t>(a[i]) - kP[i] - borrow;
        out[i] = static_cast<std::uint32_t>(d);
        borrow = d < 0 ? 1 : 0;
    }
    return out;
}
// Both inputs must be below p. The sum is then below 2p, and a single subtraction brings it back
// into range.
Fe add(const Fe& a, const Fe& b) {
    Fe out{};
    std::uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t s = static_cast<std::uint64_t>(a[i]) + b[i] + carry;
        out[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    // A carry means that the sum passed 2²⁵⁶ and so is above p, even if the eight limbs left look
    // small.
    return carry != 0 || !less_than_p(out) ? sub_p(out) : out;
}
Fe neg(const Fe& a) {
    // Without this, zero would become p, which is_zero() and the plain limb comparisons would not
    // recognise as zero.
    if (is_zero(a)) return a;
    Fe out{};
    std::int64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        const std::int64_t d = static_cast<std::int64_t>(kP[i]) - a[i] - borrow;
        out[i] = static_cast<std::uint32_t>(d);
        borrow = d < 0 ? 1 : 0;
    }
    return out;
}
Fe sub(const Fe& a, const Fe& b) { return add(a, neg(b)); }

// a·b·2⁻²⁵⁶ mod p (word-by-word Montgomery multiplication).
Fe mul(const Fe& a, const Fe& b) {
    // Eight limbs of running value and two for carries. Each round adds a·b[i], then the multiple
    // of p that clears the lowest limb, and moves everything down one limb; eight such rounds make
    // the factor 2⁻²⁵⁶.
    std::uint32_t t[10] = {};
    for (int i = 0; i < 8; ++i) {
        std::uint64_t c = 0;
        for (int j = 0; j < 8; ++j) {
            // Cannot overflow: (2³² − 1)² + 2·(2³² − 1) is exactly 2⁶⁴ − 1.
            const std::uint64_t s = t[j] + static_cast<std::uint64_t>(a[j]) * b[i] + c;
            t[j] = static_cast<std::uint32_t>(s);
            c = s >> 32;
        }
        std::uint64_t s = static_cast<std::uint64_t>(t[8]) + c;
        t[8] = static_cast<std::uint32_t>(s);
        t[9] = static_cast<std::uint32_t>(s >> 32);
        // Chosen so that t[0] + m·kP[0] is a multiple of 2³². As kN0 is 1, m equals t[0], and t[0]
        // + t[0]·(2³² − 1) = t[0]·2³²; the low half is zero and only the carry is kept.
        const std::uint32_t m = t[0] * kN0;
        c = (t[0] + static_cast<std::uint64_t>(m) * kP[0]) >> 32;
        for (int j = 1; j < 8; ++j) {
            s = t[j] + static_cast<std::uint64_t>(m) * kP[j] + c;
            // Storing one place lower is the division by 2³².
            t[j - 1] = static_cast<std::uint32_t>(s);
            c = s >> 32;
        }
        s = static_cast<std::uint64_t>(t[8]) + c;
        t[7] = static_cast<std::uint32_t>(s);
        t[8] = t[9] + static_cast<std::uint32_t>(s >> 32);
    }
    Fe out{};
    std::copy_n(t, 8, out.begin());
    // For inputs below p the value here is below 2p, possibly with a bit in t[8], so one
    // subtraction is enough.
    return t[8] != 0 || !less_than_p(out) ? sub_p(out) : out;
}

// Multiplying by 2⁵¹² and losing 2²⁵⁶ in mul() leaves a·2²⁵⁶, the Montgomery form. Points must be
// converted before they enter the curve formulas, which use mul() throughout.
Fe to_mont(const Fe& a) {
    static const Fe r2 = [] {  // 2⁵¹² mod p
        Fe r{1};
        // Doubling 1 modulo p 512 times needs only add(), so the constant does not depend on
        // mul().
        for (int i = 0; i < 512; ++i) r = add(r, r);
        return r;
    }();
    return mul(a, r2);
}
// Multiplying by a plain 1 leaves just the factor 2⁻²⁵⁶, which removes the Montgomery form.
Fe from_mont(const Fe& a) { return mul(a, Fe{1}); }

// By Fermat's little theorem a^(p−2) is the inverse of a non-zero a. Zero has none and gives zero.
Fe inverse(const Fe& a) {  // a^(p−2), Montgomery in and out
    Fe e = kP;
    // No borrow can arise, as the lowest limb of p is 0xFFFFFFFF.
    e[0] -= 2;
    Fe result = to_mont(Fe{1});
    // Square and multiply from the top bit: each round doubles the exponent so far, and a set bit
    // adds one.
    for (int bit = 255; bit >= 0; --bit) {
        result = mul(result, result);
        if ((e[bit / 32] >> (bit % 32)) & 1) result = mul(result, a);
    }
    return result;
}

// Stands for the affine point (x/z², y/z³), with coordinates in Montgomery form. Point additions
// thus need no inversion; public_point() does a single one at the end.
struct Jacobian {
    Fe x, y, z;  // z = 0 is the point at infinity
};

// Doubling for a curve with a = −3. Infinity doubles to itself and is returned at once.
Jacobian twice(const Jacobian& p) {
    if (is_zero(p.z)) return p;
    const Fe delta = mul(p.z, p.z);
    const Fe gamma = mul(p.y, p.y);
    const Fe beta = mul(p.x, gamma);
    // The slope needs 3x² − 3z⁴, which factors into 3·(x − z²)·(x + z²); this is the product
    // before the tripling.
    const Fe t = mul(sub(p.x, delta), add(p.x, delta));
    const Fe alpha = add(add(t, t), t);  // a = −3
    const Fe beta4 = add(add(beta, beta), add(beta, beta));
    Jacobian r;
    r.x = sub(mul(alpha, alpha), add(beta4, beta4));
    // (y + z)² − y² − z² is 2yz, obtained from squares that are mostly at hand.
    r.z = sub(sub(mul(add(p.y, p.z), add(p.y, p.z)), gamma), delta);
    const Fe gamma2 = mul(gamma, gamma);
    // Eight times gamma², made by additions alone.
    const Fe gamma8 = add(add(add(gamma2, gamma2), add(gamma2, gamma2)), add(add(gamma2, gamma2), add(gamma2, gamma2)));
    r.y = sub(mul(alpha, sub(beta4, r.x)), gamma8);
    return r;
}

// Adds an affine point, whose z counts as 1, to a Jacobian one. `one` is 1 in Montgomery form, not
// the plain number, and (qx, qy) must not be infinity, which has no affine form.
Jacobian plus_affine(const Jacobian& p, const Fe& qx, const Fe& qy, const Fe& one) {
    if (is_zero(p.z)) return {qx, qy, one};
    const Fe z2 = mul(p.z, p.z);
    // Scaling qx by z² and qy by z³ puts both points over the same denominator, so h and r are the
    // differences of x and of y.
    const Fe h = sub(mul(qx, z2), p.x);
    const Fe r = sub(mul(qy, mul(p.z, z2)), p.y);
    // With equal x the formula below would give z = 0 in every case. Equal y as well means the
    // same point, which has to be doubled; otherwise the points are opposite and their sum really
    // is infinity.
    if (is_zero(h)) return is_zero(r) ? twice(p) : Jacobian{one, one, Fe{}};
    const Fe hh = mul(h, h);
    const Fe hhh = mul(h, hh);
    const Fe v = mul(p.x, hh);
    Jacobian out;
    out.x = sub(sub(mul(r, r), hhh), add(v, v));
    out.y = sub(mul(r, sub(v, out.x)), mul(p.y, hhh));
    out.z = mul(p.z, h);
    return out;
}

// X and then Y, 32 bytes each. The static buffer is filled once and outlives every use of the
// returned pointer.
const std::uint8_t* generator() {
    static const Bytes g = from_hex(
        "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    return g.data();
}

// scalar·G as X‖Y big-endian.
PublicKey public_point(const std::array<std::uint8_t, 32>& scalar) {
    const Fe one = to_mont(Fe{1});
    const Fe gx = to_mont(from_be(generator()));
    const Fe gy = to_mont(from_be(generator() + 32));
    // Starts at infinity, so leading zero bits of the scalar change nothing and the first set bit
    // yields G itself.
    Jacobian acc{one, one, Fe{}};
    for (int bit = 255; bit >= 0; --bit) {
        acc = twice(acc);
        // The scalar is big-endian: bit 255 is the top bit of byte 0, and bit 0 the lowest of byte
        // 31.
        if ((scalar[31 - bit / 8] >> (bit % 8)) & 1) acc = plus_affine(acc, gx, gy, one);
    }
    // Back to affine form, x/z² and y/z³. A zero scalar leaves z = 0, whose inverse is 0 here, so
    // the result is 64 zero bytes and not a point.
    const Fe zi = inverse(acc.z);
    const Fe zi2 = mul(zi, zi);
    PublicKey out{};
    to_be(from_mont(mul(acc.x, zi2)), out.data());
    to_be(from_mont(mul(acc.y, mul(zi2, zi))), out.data() + 32);
    return out;
}

bool on_curve(const PublicKey& point) {
    static const Bytes b = from_hex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
    const Fe xr = from_be(point.data());
    const Fe yr = from_be(point.data() + 32);
    // Coordinates of p or more are refused before any arithmetic, which would treat them as their
    // remainder; X = p would pass for X = 0.
    if (!less_than_p(xr) || !less_than_p(yr)) return false;
    const Fe x = to_mont(xr);
    const Fe y = to_mont(yr);
    // The right side of y² = x³ − 3x + b. Results of add() and mul() are fully reduced, so
    // comparing limbs compares the values.
    const Fe rhs = add(sub(mul(mul(x, x), x), add(add(x, x), x)), to_mont(from_be(b.data())));
    return mul(y, y) == rhs;
}

}  // namespace p256

// A Wycheproof private key (an ASN.1 integer: maybe a leading zero, maybe short) as 32 bytes.
std::optional<std::array<std::uint8_t, 32>> scalar_of(const Bytes& raw) {
    // Leading zeros are dropped before the length is judged: 33 bytes that start with one zero are
    // accepted, while a single byte 3 becomes 31 zeros and a 3. Empty input becomes the zero
    // scalar.
    auto first = std::find_if(raw.begin(), raw.end(), [](std::uint8_t b) { return b != 0; });
    const auto length = static_cast<std::size_t>(raw.end() - first);
    if (length > 32) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::copy(first, raw.end(), out.end() - length);
    return out;
}

// Our 64-byte form of an uncompressed SEC 1 point; other encodings cannot be expressed.
std::optional<PublicKey> point_of(const Bytes& encoded) {
    // The byte 0x04 marks the uncompressed form, followed by 32 bytes each of X and Y; only that
    // leading byte is dropped.
    if (encoded.size() != 65 || encoded[0] != 0x04) return std::nullopt;
    PublicKey out{};
    std::copy(encoded.begin() + 1, encoded.end(), out.begin());
    return out;
}

EcdhKeyPair key_from_scalar(const std::array<std::uint8_t, 32>& scalar, const PublicKey& point) {
    auto key = EcdhKeyPair::from_private_scalar(scalar, point);
    // A gtest ASSERT needs a void function, so a helper that returns a value throws; gtest reports
    // it as a failure of the running test.
    if (!key) throw std::runtime_error(key.error().message);
    return std::move(key).value();
}

// ---- Errors ------------------------------------------------------------------------------------

TEST(CryptoError, ComparesByTextAndPrintsItsDebugForm) {
    // The same text at another address, so a comparison of pointers would fail here.
    const std::string copy = "short packet";
    EXPECT_EQ(CryptoError{"short packet"}, CryptoError{copy.c_str()});
    EXPECT_FALSE(CryptoError{"short packet"} == CryptoError{"authentication failed"});
    std::ostringstream out;
    out << CryptoError{"counter exhausted"};
    EXPECT_EQ(out.str(), "CryptoError(\"counter exhausted\")");
}

// ---- Hashes and random bytes -------------------------------------------------------------------

std::string sha256_hex(std::initializer_list<ByteView> parts) {
    auto digest = sha256(parts);
    EXPECT_TRUE(digest) << digest.error();
    // After a failure the empty string keeps the caller's comparison failing too, without reading
    // a missing digest.
    return digest ? to_hex(*digest) : "";
}

TEST(CryptoHash, Sha256OfTheConcatenatedParts) {
    // FIPS 180-2, appendix B.1 and B.2.
    const char* const abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const char* const two_blocks = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    const ByteView text = as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(sha256_hex({as_bytes("abc")}), abc);
    EXPECT_EQ(sha256_hex({as_bytes("a"), as_bytes(""), as_bytes("bc")}), abc);
    EXPECT_EQ(sha256_hex({text}), two_blocks);
    // The 56 characters are cut into 1, 54, 1 and 0 bytes. Where the cuts fall, and an empty part,
    // must not affect the digest.
    EXPECT_EQ(sha256_hex({text.first(1), text.subspan(1, 54), text.subspan(55), as_bytes("")}), two_blocks);
    EXPECT_EQ(sha256_hex({as_bytes("")}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoHash, HmacSha256WycheproofVectors) {
    const Json file = vectors("wycheproof/hmac_sha256_test.json");
    int checked = 0;
    for (const Json& group : file["testGroups"].items()) {
        const long long key_bits = group["keySize"].integer();
        // Only untruncated 256-bit tags can be compared with the full output; other groups are
        // passed over.
        if ((key_bits != 128 && key_bits != 256) || group["tagSize"].integer() != 256) continue;
        for (const Json& t : group["tests"].items()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            const Bytes key = t["key"].hex();
            const Bytes msg = t["msg"].hex();
            const bool valid = t["result"].str() == "valid";
            auto tag = hmac_sha256(key, {msg});
            ASSERT_TRUE(tag) << tag.error();
            // For an invalid vector the computed tag has to differ from the listed one, so both
            // kinds are checked by one comparison.
            EXPECT_EQ(to_hex(*tag) == t["tag"].str(), valid);
            // The same message in three parts gives the same tag.
            const ByteView m(msg);
            const std::size_t a = m.size() / 3;
            // For a message of 8 bytes a is 2 and b is 5, giving parts of 2, 3 and 3 bytes; an
            // empty message gives three empty parts.
            const std::size_t b = 2 * m.size() / 3;
            auto split = hmac_sha256(key, {m.first(a), m.subspan(a, b - a), m.subspan(b)});
            ASSERT_TRUE(split) << split.error();
            EXPECT_EQ(*split, *tag);
            ++checked;
        }
    }
    EXPECT_GE(checked, 80);
}

TEST(CryptoRandom, FillsTheWholeBufferWithFreshBytes) {
    std::array<std::uint8_t, 64> a{};
    std::array<std::uint8_t, 64> b{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    EXPECT_NE(a, b);
    // Zero bytes in both halves would show a partly filled buffer (chance 2⁻²⁵⁶ otherwise).
    EXPECT_NE(std::count(a.begin(), a.begin() + 32, 0), 32);
    EXPECT_NE(std::count(a.begin() + 32, a.end(), 0), 32);
    auto id1 = random_array<16>();
    auto id2 = random_array<16>();
    ASSERT_TRUE(id1 && id2);
    EXPECT_NE(*id1, *id2);
}

// ---- AES-256-GCM -------------------------------------------------------------------------------

TEST(CryptoAead, WycheproofAes256GcmVectors) {
    const Json file = vectors("wycheproof/aes_gcm_test.json");
    int checked = 0;
    for (const Json& group : file["testGroups"].items()) {
        // The key, nonce and tag sizes of AES-256-GCM as used here; to_array() below depends on
        // them.
        if (group["keySize"].integer() != 256 || group["ivSize"].integer() != 96 || group["tagSize"].integer() != 128) {
            continue;
        }
        for (const Json& t : group["tests"].items()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            auto key = aead::create_key(to_array<32>(t["key"].hex()));
            ASSERT_TRUE(key) << key.error();
            const auto iv = to_array<12>(t["iv"].hex());
            std::uint8_t nonce[12];
            std::copy(iv.begin(), iv.end(), nonce);
            const Bytes aad = t["aad"].hex();
            const Bytes msg = t["msg"].hex();
            const Bytes ct = t["ct"].hex();
            const auto tag = to_array<16>(t["tag"].hex());
            const bool valid = t["result"].str() == "valid";

            // One byte longer than the message and filled with 0xAA, so that a write past the end
            // shows in the last byte.
            Bytes plain(ct.size() + 1, 0xAA);
            EXPECT_EQ(aead::decrypt(**key, nonce, aad, ct, tag.data(), plain.data()), valid);
            // An invalid vector has nothing to compare beyond the refusal. A valid one is also
            // sealed again, since the same key, nonce and data must give the same ciphertext and
            // tag.
            if (valid) {
                EXPECT_EQ(to_hex(ByteView(plain).first(ct.size())), to_hex(msg));
                EXPECT_EQ(plain.back(), 0xAA);  // nothing written past the message
                Bytes sealed(msg.size());
                std::array<std::uint8_t, 16> sealed_tag{};
                ASSERT_TRUE(aead::encrypt(**key, nonce, aad, msg, sealed.data(), sealed_tag.data()));
                EXPECT_EQ(to_hex(sealed), to_hex(ct));
                EXPECT_EQ(sealed_tag, tag);
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 60);
}

// ---- ECDH on P-256 -----------------------------------------------------------------------------

struct KnownPair {
    std::array<std::uint8_t, 32> scalar;
    PublicKey point;
};

// The two parties of each pairing known answer: host and headset scalars with their points.
std::vector<std::pair<KnownPair, KnownPair>> pairing_parties(std::vector<SharedSecret>* secrets) {
    std::vector<std::pair<KnownPair, KnownPair>> out;
    const Json file = vectors("protocol_vectors.json");
    for (const Json& group : file["groups"].items()) {
        if (group["kind"].str() != "pairing") continue;
        const Json& in = group["inputs"];
        const Json& expected = group["expected"];
        out.push_back({{to_array<32>(in["host_private_scalar"].hex()), to_array<64>(expected["Ph"].hex())},
                       {to_array<32>(in["headset_private_scalar"].hex()), to_array<64>(expected["Pc"].hex())}});
        // Added in step with the returned pairs, so secrets[i] belongs to parties[i]. Callers that
        // need only the points pass null.
        if (secrets != nullptr) secrets->push_back(to_array<32>(expected["Z"].hex()));
    }
    return out;
}

TEST(CryptoEcdh, KeyFromKnownScalarExportsItsPoint) {
    const auto parties = pairing_parties(nullptr);
    ASSERT_FALSE(parties.empty());
    for (const auto& [host, headset] : parties) {
        for (const KnownPair& party : {host, headset}) {
            // Checks the reference arithmetic against known points first, as the vectors below are
            // imported with points it computes.
            EXPECT_EQ(p256::public_point(party.scalar), party.point);  // the tests' own reference
            const EcdhKeyPair key = key_from_scalar(party.scalar, party.point);
            auto exported = export_public_key(key);
            ASSERT_TRUE(exported) << exported.error();
            EXPECT_EQ(to_hex(*exported), to_hex(party.point));
        }
    }
}

TEST(CryptoEcdh, KnownSharedSecrets) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    // Pairing known answers, from both sides.
    std::vector<SharedSecret> secrets;
    const auto parties = pairing_parties(&secrets);
    for (std::size_t i = 0; i < parties.size(); ++i) {
        const auto& [host, headset] = parties[i];
        // Each side uses its own private key and the other's point; both must reach the same
        // listed secret.
        auto from_host = ecdh_shared_secret(key_from_scalar(host.scalar, host.point), headset.point);
        auto from_headset = ecdh_shared_secret(key_from_scalar(headset.scalar, headset.point), host.point);
        ASSERT_TRUE(from_host && from_headset);
        EXPECT_EQ(to_hex(*from_host), to_hex(secrets[i]));
        EXPECT_EQ(to_hex(*from_headset), to_hex(secrets[i]));
    }
    // Wycheproof: every valid case whose peer point is uncompressed.
    int checked = 0;
    const Json file = vectors("wycheproof/ecdh_secp256r1_ecpoint_test.json");
    for (const Json& group : file["testGroups"].items()) {
        for (const Json& t : group["tests"].items()) {
            const auto peer = point_of(t["public"].hex());
            const auto scalar = scalar_of(t["private"].hex());
            // Leaves out cases marked invalid, points that are not uncompressed, and scalars of
            // more than 32 significant bytes. Any other mark must still give the listed secret.
            if (t["result"].str() == "invalid" || !peer || !scalar) continue;
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            if (test::wine_refuses_zero_x() &&
                std::all_of(peer->begin(), peer->begin() + 32, [](auto b) { return b == 0; })) {
                std::printf("tcId %lld not checked: this Wine refuses a public key with x = 0\n",
                            static_cast<long long>(t["tcId"].integer()));
                continue;
            }
            const EcdhKeyPair own = key_from_scalar(*scalar, p256::public_point(*scalar));
            auto shared = ecdh_shared_secret(own, *peer);
            ASSERT_TRUE(shared) << shared.error();
            EXPECT_EQ(to_hex(*shared), t["shared"].str());
            ++checked;
        }
    }
    EXPECT_GE(checked, 300);
}

TEST(CryptoEcdh, PointsOffTheCurveAreRefused) {
    if (auto missing = test::missing_point_check()) GTEST_SKIP() << *missing;
    auto generated = EcdhKeyPair::generate();
    ASSERT_TRUE(generated) << generated.error();
    const EcdhKeyPair own = std::move(generated).value();
    int checked = 0;
    const Json file = vectors("wycheproof/ecdh_secp256r1_ecpoint_test.json");
    for (const Json& group : file["testGroups"].items()) {
        for (const Json& t : group["tests"].items()) {
            const auto peer = point_of(t["public"].hex());
            // Only invalid cases whose point fits the 64-byte form get this far. Those with a
            // broken encoding are left out, since they could not be passed in at all.
            if (t["result"].str() != "invalid" || !peer) continue;
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            auto shared = ecdh_shared_secret(own, *peer);
            ASSERT_FALSE(shared);
            EXPECT_EQ(shared.error(), CryptoError{"invalid ECDH public key"});
            ++checked;
        }
    }
    EXPECT_GE(checked, 16);
    // The all-zero point and a coordinate equal to the field prime are not points either.
    PublicKey zero{};
    // A real key whose X is replaced by the prime while Y stays. As p is zero in the field, a
    // missing range check would take it for X = 0.
    PublicKey x_is_p = *export_public_key(own);
    p256::to_be(p256::kP, x_is_p.data());
    for (const PublicKey& bad : {zero, x_is_p}) {
        auto shared = ecdh_shared_secret(own, bad);
        ASSERT_FALSE(shared);
        EXPECT_EQ(shared.error(), CryptoError{"invalid ECDH public key"});
    }
}

TEST(CryptoEcdh, GeneratedKeysAreDistinctPointsOnTheCurve) {
    auto a = EcdhKeyPair::generate();
    auto b = EcdhKeyPair::generate();
    ASSERT_TRUE(a && b);
    auto pa = export_public_key(*a);
    auto pb = export_public_key(*b);
    ASSERT_TRUE(pa && pb);
    // Tested with the reference arithmetic, which is independent of the library that made the key.
    EXPECT_TRUE(p256::on_curve(*pa)) << to_hex(*pa);
    EXPECT_TRUE(p256::on_curve(*pb)) << to_hex(*pb);
    EXPECT_NE(*pa, *pb);
}

TEST(CryptoEcdh, GeneratedPairsAgree) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    auto a = EcdhKeyPair::generate();
    auto b = EcdhKeyPair::generate();
    ASSERT_TRUE(a && b);
    auto ab = ecdh_shared_secret(*a, *export_public_key(*b));
    auto ba = ecdh_shared_secret(*b, *export_public_key(*a));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
    // Agreement alone would also hold if both calls left their output at zero.
    EXPECT_NE(*ab, SharedSecret{});
}

// ---- Datagram protection -----------------------------------------------------------------------

constexpr std::uint32_t kHostToHeadset = 0x53430001;
// The prefix is part of the nonce. With different prefixes the two directions cannot form the same
// nonce under one key, even though their counters both start at 1.
constexpr std::uint32_t kHeadsetToHost = 0x53430002;

// Sets up the two ends of one direction with the same key and prefix. Both counters start at zero;
// sealing moves only the sender's and opening only the receiver's.
class SessionCipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x40 + 3 * i);
        sender_.emplace(make(kHostToHeadset));
        receiver_.emplace(make(kHostToHeadset));
    }

    SessionCipher make(std::uint32_t prefix) {
        // Uses key_ as it is at the time of the call, so a test can alter the key and make a
        // cipher that does not match the others.
        auto cipher = SessionCipher::create(key_, prefix);
        if (!cipher) throw std::runtime_error(cipher.error().message);
        return std::move(cipher).value();
    }

    Bytes seal(std::uint8_t type, ByteView plaintext) {
        Bytes out(1500);
        auto length = sender_->seal(type, plaintext, out);
        EXPECT_TRUE(length) << length.error();
        // Cut to the true length, because a datagram is authenticated as a whole and surplus
        // buffer bytes would make it fail. A failed seal gives an empty result.
        out.resize(length ? *length : 0);
        return out;
    }

    // Opens into a buffer pre-filled with 0xAA; `plain` receives the whole buffer.
    CryptoResult<SessionCipher::Opened> open(ByteView datagram, Bytes* plain = nullptr,
                                             SessionCipher* cipher = nullptr) {
        Bytes out(1500, 0xAA);
        auto opened = (cipher != nullptr ? *cipher : *receiver_).open(datagram, out);
        // Copied on failure as well, so a test can see what a refused datagram left in the output.
        if (plain != nullptr) *plain = out;
        return opened;
    }

    std::array<std::uint8_t, 32> key_{};
    std::optional<SessionCipher> sender_;
    std::optional<SessionCipher> receiver_;
};

TEST_F(SessionCipherTest, DatagramIsHeaderCiphertextTagUnderThePrefixAndCounterNonce) {
    const Bytes message = {1, 2, 3, 4, 5};
    const Bytes datagram = seal(0x11, message);
    ASSERT_EQ(datagram.size(), message.size() + kSealOverhead);
    // One type byte and the counter as eight little-endian bytes: 11, then 01 and seven zeros. The
    // first datagram carries counter 1, not 0.
    EXPECT_EQ(to_hex(ByteView(datagram).first(9)), "110100000000000000");
    EXPECT_EQ(sender_->counter(), 1u);

    // Opened by hand: nonce = prefix LE32 ‖ counter LE64, header as authenticated data.
    auto key = aead::create_key(key_);
    ASSERT_TRUE(key);
    const Bytes nonce_bytes = from_hex(
        "0100435301000000"
        "00000000");
    std::uint8_t nonce[12];
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce);
    Bytes plain(message.size());
    const ByteView d(datagram);
    // The 30 bytes are 9 of header, 5 of ciphertext and 16 of tag, so the tag starts at offset 14.
    ASSERT_TRUE(aead::decrypt(**key, nonce, d.first(9), d.subspan(9, message.size()), d.data() + 9 + message.size(),
                              plain.data()));
    EXPECT_EQ(plain, message);

    Bytes out;
    auto opened = open(datagram, &out);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->type, 0x11);
    EXPECT_EQ(opened->length, message.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), message);
    EXPECT_EQ(receiver_->counter(), 1u);
}

TEST_F(SessionCipherTest, ProtocolSealKnownAnswers) {
    int checked = 0;
    const Json file = vectors("protocol_vectors.json");
    for (const Json& group : file["groups"].items()) {
        if (group["kind"].str() != "seal") continue;
        for (const Json& c : group["cases"].items()) {
            const auto key = to_array<32>(c["key"].hex());
            const auto prefix = static_cast<std::uint32_t>(c["nonce_prefix"].integer());
            const Bytes expected = c["datagram"].hex();
            ASSERT_GE(expected.size(), kSealOverhead);
            // The JSON reader keeps numbers as doubles, which cannot hold a counter near 2⁶⁴
            // exactly: the counter is taken from the datagram and checked against the number.
            const std::uint64_t counter = load_u64le(expected.data() + 1);
            EXPECT_EQ(static_cast<double>(counter), c["counter"].number());
            const Bytes plaintext = c["plaintext"].hex();
            auto sender = SessionCipher::create(key, prefix);
            auto receiver = SessionCipher::create(key, prefix);
            ASSERT_TRUE(sender && receiver);
            // seal() raises the counter before using it, so it is set one lower. The receiver
            // stays at zero, as any counter above the last accepted one will open.
            sender->set_counter_for_test(counter - 1);
            Bytes out(1500);
            auto length = sender->seal(static_cast<std::uint8_t>(c["type"].integer()), plaintext, out);
            ASSERT_TRUE(length) << length.error();
            EXPECT_EQ(to_hex(ByteView(out).first(*length)), c["datagram"].str());
            Bytes plain(1500);
            auto opened = receiver->open(expected, plain);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(opened->type, c["type"].integer());
            EXPECT_EQ(to_hex(ByteView(plain).first(opened->length)), c["plaintext"].str());
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(SessionCipherTest, EmptyPlaintextIsTwentyFiveBytesAndShorterIsAShortPacket) {
    const Bytes datagram = seal(0x20, {});
    ASSERT_EQ(datagram.size(), 25u);
    // The 25 bytes are all overhead, 9 of header and 16 of tag. With 24 there is no room for both,
    // and the length is refused before anything is decrypted.
    EXPECT_EQ(open(ByteView(datagram).first(24)).error(), CryptoError{"short packet"});
    EXPECT_EQ(open({}).error(), CryptoError{"short packet"});
    EXPECT_EQ(receiver_->counter(), 0u);
    auto opened = open(datagram);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->type, 0x20);
    EXPECT_EQ(opened->length, 0u);
}

TEST_F(SessionCipherTest, OnlyCountersAboveTheLastAcceptedOpen) {
    const Bytes first = seal(1, as_bytes("one"));
    const Bytes second = seal(1, as_bytes("two"));
    EXPECT_EQ(load_u64le(first.data() + 1), 1u);
    EXPECT_EQ(load_u64le(second.data() + 1), 2u);

    // Skipping counter 1 is allowed, as datagrams may get lost. Once 2 is accepted, 1 is refused
    // as late and 2 as a repeat, and neither moves the counter.
    ASSERT_TRUE(open(second));
    EXPECT_EQ(open(first).error(), CryptoError{"replayed or reordered packet"});
    EXPECT_EQ(open(second).error(), CryptoError{"replayed or reordered packet"});
    EXPECT_EQ(receiver_->counter(), 2u);

    // A moved cipher keeps its key and counter.
    SessionCipher moved = std::move(*sender_);
    Bytes out(100);
    ASSERT_TRUE(moved.seal(1, as_bytes("three"), out));
    EXPECT_EQ(load_u64le(out.data() + 1), 3u);
    ASSERT_TRUE(open(ByteView(out).first(5 + kSealOverhead)));
}

TEST_F(SessionCipherTest, AlteredDatagramsFailWithoutMovingTheCounter) {
    const Bytes datagram = seal(0x11, as_bytes("sixteen bytes!!!"));
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t flip;
    };
    // The header is authenticated but not encrypted, so its changes must fail like those of
    // ciphertext and tag. Both altered counters stay above zero (the low byte turns 1 into 129),
    // so they pass the replay check and are stopped by the tag.
    const Case cases[] = {
        {"type byte", 0, 0x01},      {"counter low byte", 1, 0x80},      {"counter high byte", 8, 0x01},
        {"ciphertext", 9 + 7, 0x01}, {"tag", datagram.size() - 1, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes altered = datagram;
        altered[c.offset] ^= c.flip;
        Bytes plain;
        auto opened = open(altered, &plain);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), CryptoError{"authentication failed"});
        EXPECT_EQ(receiver_->counter(), 0u);
        // No unauthenticated plaintext is left in the output.
        EXPECT_TRUE(std::all_of(plain.begin(), plain.begin() + 16, [](std::uint8_t b) { return b == 0; }));
    }
    // The genuine datagram still opens after five failures. Had an altered counter been taken over
    // before the tag was checked, this one would now count as a replay.
    EXPECT_TRUE(open(datagram));
    EXPECT_EQ(receiver_->counter(), 1u);
}

TEST_F(SessionCipherTest, TheOtherDirectionOrKeyDoesNotOpen) {
    const Bytes datagram = seal(0x11, as_bytes("hello"));
    SessionCipher other_direction = make(kHeadsetToHost);
    EXPECT_EQ(open(datagram, nullptr, &other_direction).error(), CryptoError{"authentication failed"});
    // Reaches only the cipher made next; the datagram was sealed under the key as it was before.
    key_[0] ^= 1;
    SessionCipher other_key = make(kHostToHeadset);
    EXPECT_EQ(open(datagram, nullptr, &other_key).error(), CryptoError{"authentication failed"});
}

TEST_F(SessionCipherTest, BuffersTooSmallChangeNothing) {
    const Bytes message(100, 0x5A);
    // One byte short of the 125 that a message of 100 needs. The counter must stay at zero, so the
    // next seal still uses 1.
    Bytes out(message.size() + kSealOverhead - 1);
    EXPECT_EQ(sender_->seal(1, message, out).error(), CryptoError{"datagram buffer too small"});
    EXPECT_EQ(sender_->counter(), 0u);

    const Bytes datagram = seal(1, message);
    Bytes plain(message.size() - 1);
    // A buffer of 99 bytes for 100 is refused without using up the counter, so the same datagram
    // opens once the buffer has grown.
    EXPECT_EQ(receiver_->open(datagram, plain).error(), CryptoError{"datagram buffer too small"});
    EXPECT_EQ(receiver_->counter(), 0u);
    plain.resize(message.size());
    ASSERT_TRUE(receiver_->open(datagram, plain));
    EXPECT_EQ(plain, message);
}

TEST_F(SessionCipherTest, CounterEndsAtItsMaximum) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Leaves room for exactly one more datagram, which carries the largest counter. After it
    // seal() has to refuse, because wrapping round would repeat nonces already used with this key.
    sender_->set_counter_for_test(kMax - 1);
    receiver_->set_counter_for_test(kMax - 1);
    const Bytes last = seal(1, as_bytes("last"));
    EXPECT_EQ(load_u64le(last.data() + 1), kMax);
    Bytes out(100);
    EXPECT_EQ(sender_->seal(1, as_bytes("more"), out).error(), CryptoError{"counter exhausted"});
    EXPECT_EQ(sender_->counter(), kMax);
    // The receiver accepts the maximum too; from then on no counter can be higher, so this
    // direction is finished.
    ASSERT_TRUE(open(last));
    EXPECT_EQ(receiver_->counter(), kMax);
}

}  // namespace

}  // namespace veilcast
