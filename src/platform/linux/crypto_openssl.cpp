// The crypto primitives on OpenSSL 3 libcrypto: SHA-256, HMAC-SHA256, the system generator,
// P-256 ECDH and AES-256-GCM, with the same texts and byte orders as the CNG backend.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "net/crypto.hpp"
#include "net/crypto_errors.hpp"

namespace veilcast {

struct EcdhKeyPair::Native {
    EVP_PKEY* key = nullptr;
};

// The wrapper owns the key, so both go together.
void EcdhKeyPair::NativeDeleter::operator()(Native* native) const noexcept {
    if (native == nullptr) return;
    EVP_PKEY_free(native->key);
    delete native;
}

// One context per session direction, keyed once; each datagram only sets its nonce.
struct SessionCipher::Native {
    // Holds the expanded key and the state of the datagram in progress, so calls on one Native
    // must not overlap.
    EVP_CIPHER_CTX* context = nullptr;
};

namespace {

using namespace crypto_errors;

constexpr char kCurve[] = "P-256";

// Makes a deleter type out of an OpenSSL free function, so that the owners below release their
// objects on each early return.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const noexcept { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, Freer<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

// The uncompressed SEC 1 encoding of a 64-byte point: 0x04, X, Y.
std::array<std::uint8_t, 65> uncompressed(const PublicKey& point) {
    std::array<std::uint8_t, 65> out{};
    out[0] = 0x04;
    std::copy(point.begin(), point.end(), out.begin() + 1);
    return out;
}

// A P-256 key from its public point and, when given, its private scalar. The import refuses
// coordinates outside the field and points off the curve.
PkeyPtr import_key(const PublicKey& point, const BIGNUM* scalar) {
    const auto encoded = uncompressed(point);
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    // The builder refers to the pushed strings without copying them until OSSL_PARAM_BLD_to_param,
    // so `encoded` has to live until then. The size 0 for the curve name makes OpenSSL measure the
    // string itself.
    if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) ||
        (scalar != nullptr && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar))) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    // The selection must match what was pushed: a peer's key has no private part to import.
    const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) <= 0) return nullptr;
    // Owned before the validation, so that a refused key is freed on return.
    PkeyPtr owned(key);

    // Full validation: range and curve for the point; for a pair also d·G = Q.
    PkeyContextPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
    if (!check) return nullptr;
    const int valid = scalar != nullptr ? EVP_PKEY_check(check.get()) : EVP_PKEY_public_check(check.get());
    if (valid <= 0) return nullptr;
    return owned;
}

// The EVP cipher calls take int lengths; encrypt and decrypt check with this before they cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// The fetched HMAC implementation, once per process (the fetch is thread-safe).
EVP_MAC* hmac_algorithm() {
    // Kept for the life of the process and not freed. A failed fetch is kept too, as null, which
    // hmac_sha256 reports as kHmacFailed.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

// The parts are hashed as one run of bytes: "ab", "c" gives the same digest as "abc". Callers that
// need the boundaries to count must encode them in the parts.
CryptoResult<Digest> sha256(std::initializer_list<ByteView> parts) {
    MdContextPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return kSha256Failed;
    for (const ByteView part : parts) {
        // An empty view may carry a null pointer, so it is skipped; it would not change the
        // digest.
        if (!part.empty() && EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) {
            return kSha256Failed;
        }
    }
    Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1 || length != out.size()) {
        return kSha256Failed;
    }
    return out;
}

CryptoResult<Digest> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    EVP_MAC* mac = hmac_algorithm();
    if (mac == nullptr) return kHmacFailed;
    MacContextPtr context(EVP_MAC_CTX_new(mac));
    // A mutable array, because the parameter constructor takes a non-const pointer. It must
    // outlive EVP_MAC_init, which reads the name through `params`.
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1) return kHmacFailed;
    for (const ByteView part : parts) {
        // As in sha256, the parts run together and the empty ones are skipped.
        if (!part.empty() && EVP_MAC_update(context.get(), part.data(), part.size()) != 1) {
            return kHmacFailed;
        }
    }
    Digest out{};
    std::size_t length = 0;
    if (EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
        return kHmacFailed;
    }
    return out;
}

CryptoResult<std::monostate> random_bytes(MutableByteView out) {
    std::uint8_t* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        // RAND_bytes takes an int count, so a larger buffer is filled in pieces of at most INT_MAX
        // bytes. After a failure the buffer may be partly filled and must not be used; an empty
        // one succeeds at once.
        const int chunk = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        if (RAND_bytes(p, chunk) != 1) return kRandomFailed;
        p += chunk;
        left -= static_cast<std::size_t>(chunk);
    }
    return std::monostate{};
}

CryptoResult<EcdhKeyPair> EcdhKeyPair::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
    if (key == nullptr) return kKeyGenerationFailed;
    return EcdhKeyPair(NativePtr(new Native{key}));
}

CryptoResult<EcdhKeyPair> EcdhKeyPair::from_private_scalar(const std::array<std::uint8_t, 32>& scalar,
                                                           const PublicKey& public_key) {
    // Reads the scalar as big-endian.
    BignumPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!d) return kKeyGenerationFailed;
    // The pair check in import_key refuses a public key that does not belong to this scalar, which
    // comes back as kKeyGenerationFailed.
    PkeyPtr key = import_key(public_key, d.get());
    if (!key) return kKeyGenerationFailed;
    return EcdhKeyPair(NativePtr(new Native{key.release()}));
}

CryptoResult<PublicKey> export_public_key(const EcdhKeyPair& key_pair) {
    // Starting from null makes the getter allocate the number, which then belongs to us; x and y
    // take the two over before anything can return.
    BIGNUM* raw_x = nullptr;
    BIGNUM* raw_y = nullptr;
    const bool got_x = EVP_PKEY_get_bn_param(key_pair.native_->key, OSSL_PKEY_PARAM_EC_PUB_X, &raw_x) == 1;
    BignumPtr x(raw_x);
    const bool got_y = EVP_PKEY_get_bn_param(key_pair.native_->key, OSSL_PKEY_PARAM_EC_PUB_Y, &raw_y) == 1;
    BignumPtr y(raw_y);
    PublicKey out{};
    // Padding to 32 bytes keeps the layout fixed: a coordinate with a leading zero byte would
    // otherwise come out shorter and leave its bytes misplaced. The got_x and got_y tests come
    // first so that no null number is converted.
    if (!got_x || !got_y || BN_bn2binpad(x.get(), out.data(), 32) != 32 ||
        BN_bn2binpad(y.get(), out.data() + 32, 32) != 32) {
        return kExportFailed;
    }
    return out;
}

CryptoResult<SharedSecret> ecdh_shared_secret(const EcdhKeyPair& own, const PublicKey& peer) {
    // The peer's point is validated here, before our private key takes part, so a bad point is
    // told apart (kInvalidPublicKey) from a failed agreement.
    PkeyPtr peer_key = import_key(peer, nullptr);
    if (!peer_key) return kInvalidPublicKey;

    PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.native_->key, nullptr));
    SharedSecret out{};
    // Goes in as the room in `out` and comes back as the bytes written, which must again be the
    // full size.
    std::size_t length = out.size();
    // OpenSSL gives the X coordinate of the shared point big-endian, padded to the field size.
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), peer_key.get(), 1) <= 0 ||
        EVP_PKEY_derive(context.get(), out.data(), &length) <= 0 || length != out.size()) {
        // A failed derivation may have left part of a secret in the buffer.
        secure_zero(out.data(), out.size());
        return kAgreementFailed;
    }
    return out;
}

namespace aead {

CryptoResult<SessionCipher::NativePtr> create_key(const std::array<std::uint8_t, 32>& key) {
    SessionCipher::NativePtr native(new SessionCipher::Native{});
    // The order below matters: the nonce length can be set once the context has a cipher, and the
    // key goes in last. No nonce is set yet; encrypt and decrypt bring one for each datagram.
    native->context = EVP_CIPHER_CTX_new();
    if (native->context == nullptr ||
        EVP_CipherInit_ex(native->context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_ctrl(native->context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(native->context, nullptr, nullptr, key.data(), nullptr, 1) != 1) {
        return kKeyCreationFailed;
    }
    return native;
}

// GCM uses the AES encryption schedule in both directions, so one keyed context serves both:
// a new nonce and the direction are all that change between datagrams.
bool encrypt(SessionCipher::Native& key, const std::uint8_t (&nonce)[12], ByteView aad, ByteView plaintext,
             std::uint8_t* ciphertext, std::uint8_t* tag) {
    EVP_CIPHER_CTX* context = key.context;
    if (!fits_int(aad.size()) || !fits_int(plaintext.size())) return false;
    int length = 0;
    // Null cipher and key keep the schedule from create_key, so just the nonce and direction are
    // set. A nonce must not be used twice for encryption under one key, or GCM loses its secrecy
    // and its authentication.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
    // A null output marks the bytes as associated data: covered by the tag but not encrypted. GCM
    // needs them before the first plaintext byte.
    if (!aad.empty() && EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    // An empty plaintext is valid and yields just a tag over the associated data. Otherwise the
    // ciphertext has the plaintext's length, so its buffer needs that much room.
    if (!plaintext.empty() &&
        (EVP_CipherUpdate(context, ciphertext, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
         static_cast<std::size_t>(length) != plaintext.size())) {
        return false;
    }
    std::uint8_t unused[16];
    // GCM has no padding, so the final call writes no bytes; it completes the tag, which can be
    // read after it and not before.
    if (EVP_CipherFinal_ex(context, unused, &length) != 1 || length != 0) return false;
    return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

bool decrypt(SessionCipher::Native& key, const std::uint8_t (&nonce)[12], ByteView aad, ByteView ciphertext,
             const std::uint8_t* tag, std::uint8_t* plaintext) {
    EVP_CIPHER_CTX* context = key.context;
    if (!fits_int(aad.size()) || !fits_int(ciphertext.size())) return false;
    int length = 0;
    // Direction 0 switches the context to decryption, although create_key keyed it for encryption.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
    if (!aad.empty() && EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    // The plaintext is written before the tag has been checked, so on a false return the caller
    // must discard what the buffer holds.
    if (!ciphertext.empty() &&
        (EVP_CipherUpdate(context, plaintext, &length, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
         static_cast<std::size_t>(length) != ciphertext.size())) {
        return false;
    }
    std::uint8_t expected[16];
    std::copy(tag, tag + 16, expected);  // the control call takes a mutable buffer
    // The tag to compare with must be in place before the final call.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, expected) != 1) return false;
    std::uint8_t unused[16];
    // The final call compares the tags; a changed ciphertext, associated data, nonce or tag makes
    // it fail.
    return EVP_CipherFinal_ex(context, unused, &length) == 1 && length == 0;
}

void destroy(SessionCipher::Native* key) {
    if (key == nullptr) return;
    // The context may be null when create_key failed to allocate it; the free function accepts
    // that.
    EVP_CIPHER_CTX_free(key->context);  // also wipes the key schedule
    delete key;
}

}  // namespace aead

}  // namespace veilcast
