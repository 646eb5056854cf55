// The crypto primitives on CNG (bcrypt): SHA-256, HMAC-SHA256, the system generator, P-256
// ECDH through ECCPUBLICBLOB/ECCPRIVATEBLOB, and AES-256-GCM with one key object per session
// direction.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "net/crypto.hpp"
#include "net/crypto_errors.hpp"

namespace veilcast {

// Hashes, draws random bytes, agrees on P-256 secrets and encrypts messages by turning byte views
// into CNG calls. The hash, ECDH and AES paths take their algorithm from cached provider
// accessors, which are the state shared between calls. Key handles sit in two Native structs: an
// EcdhKeyPair frees its own through NativeDeleter, while a session key passes from
// aead::create_key through encrypt or decrypt to aead::destroy. Failures come back as
// crypto_errors values, or as false from encrypt and decrypt.
struct EcdhKeyPair::Native {
    BCRYPT_KEY_HANDLE key = nullptr;
};

// Copes with a half-built pair: generate() and from_private_scalar() reset the handle to null when
// CNG gave them none, and the struct is then freed without a destroy call.
void EcdhKeyPair::NativeDeleter::operator()(Native* native) const noexcept {
    if (native == nullptr) return;
    if (native->key != nullptr) BCryptDestroyKey(native->key);
    delete native;
}

// Filled by aead::create_key, borrowed by reference in encrypt and decrypt, and released by
// aead::destroy.
struct SessionCipher::Native {
    BCRYPT_KEY_HANDLE key = nullptr;
};

namespace {

using namespace crypto_errors;

constexpr std::size_t kPublicBlobSize = 8 + 64;        // BCRYPT_ECCKEY_BLOB header, X, Y
// 104 bytes: the header at 0, X at 8, Y at 40 and the private scalar d at 72.
constexpr std::size_t kPrivateBlobSize = 8 + 64 + 32;  // header, X, Y, d

// The algorithm providers, each opened once per process on first use and kept to its end. The
// BCRYPT_*_ALG_HANDLE pseudo-handles are missing from the MinGW headers and Wine refuses them
// for HMAC and AES-GCM, so real provider handles are used everywhere.
BCRYPT_ALG_HANDLE open_provider(const wchar_t* algorithm, ULONG flags, const wchar_t* chaining_mode) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags))) return nullptr;
    if (chaining_mode != nullptr) {
        // CNG wants this string property's size in bytes with the terminator: "ChainingModeGCM"
        // has 15 characters, so (15 + 1) * 2 = 32.
        const ULONG size = static_cast<ULONG>((wcslen(chaining_mode) + 1) * sizeof(wchar_t));
        if (!BCRYPT_SUCCESS(BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode)), size,
                                              0))) {
            BCryptCloseAlgorithmProvider(handle, 0);
            return nullptr;
        }
    }
    return handle;
}

// The static local makes the first call open the provider even when threads race for it. A failed
// open is remembered as null for the rest of the process, so users of these accessors test for
// null before going on.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_SHA256_ALGORITHM, 0, nullptr);
    return handle;
}
BCRYPT_ALG_HANDLE hmac_provider() {
    // The HMAC flag belongs to the provider, not to the single hash, which is why this needs a
    // handle apart from sha256_provider() although the algorithm is the same.
    static const BCRYPT_ALG_HANDLE handle =
        open_provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr);
    return handle;
}
BCRYPT_ALG_HANDLE ecdh_provider() {
    static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_ECDH_P256_ALGORITHM, 0, nullptr);
    return handle;
}
BCRYPT_ALG_HANDLE aes_gcm_provider() {
    static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_GCM);
    return handle;
}

// CNG declares its input buffers without const. The cast is also used for the tag in mode_info(),
// which encryption does write to, so that memory must be writable there.
PUCHAR input(const std::uint8_t* data) { return const_cast<PUCHAR>(data); }

// size_t has 64 bits on x64 and ULONG 32: without this test a length of 4294967296 would be cast
// to 0 and the data silently left out.
bool fits_ulong(std::size_t n) { return n <= ULONG_MAX; }

// Hashes the parts in order without joining them, so no copy of a secret input is left in a
// temporary buffer. `secret` is the HMAC key, or empty for a plain hash.
bool hash_parts(BCRYPT_ALG_HANDLE algorithm, ByteView secret, std::initializer_list<ByteView> parts, Digest& out) {
    if (algorithm == nullptr || !fits_ulong(secret.size())) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, secret.empty() ? nullptr : input(secret.data()),
                                         static_cast<ULONG>(secret.size()), 0))) {
        return false;
    }
    bool ok = true;
    for (const ByteView part : parts) {
        // An empty view may carry a null pointer; skipping it does not change the digest.
        if (part.empty()) continue;
        if (!fits_ulong(part.size()) ||
            !BCRYPT_SUCCESS(BCryptHashData(hash, input(part.data()), static_cast<ULONG>(part.size()), 0))) {
            ok = false;
            break;
        }
    }
    // CNG accepts just the exact digest length here, so Digest must be 32 bytes. After a failed
    // part the finish is skipped, but the hash object is still destroyed below.
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    BCryptDestroyHash(hash);
    return ok;
}

}  // namespace

CryptoResult<Digest> sha256(std::initializer_list<ByteView> parts) {
    Digest out{};
    if (!hash_parts(sha256_provider(), {}, parts, out)) return kSha256Failed;
    return out;
}

CryptoResult<Digest> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    Digest out{};
    if (!hash_parts(hmac_provider(), key, parts, out)) return kHmacFailed;
    return out;
}

CryptoResult<std::monostate> random_bytes(MutableByteView out) {
    std::uint8_t* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        // One CNG call takes at most ULONG_MAX bytes. A 5 GiB request (5368709120) runs as
        // 4294967295 and then 1073741825; an empty one makes no call and succeeds. If a later
        // chunk fails, the earlier ones have already been written.
        const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return kRandomFailed;
        }
        p += chunk;
        left -= chunk;
    }
    return std::monostate{};
}

CryptoResult<EcdhKeyPair> EcdhKeyPair::generate() {
    const BCRYPT_ALG_HANDLE algorithm = ecdh_provider();
    if (algorithm == nullptr) return kKeyGenerationFailed;
    NativePtr native(new Native{});
    if (!BCRYPT_SUCCESS(BCryptGenerateKeyPair(algorithm, &native->key, 256, 0))) {
        // After a failed call the handle is not relied on; null keeps the deleter from destroying
        // it.
        native->key = nullptr;
        return kKeyGenerationFailed;
    }
    // The pair cannot be used until it is finalized. If that fails, the handle is real and the
    // deleter destroys it.
    if (!BCRYPT_SUCCESS(BCryptFinalizeKeyPair(native->key, 0))) return kKeyGenerationFailed;
    return EcdhKeyPair(std::move(native));
}

// Builds the private blob from the scalar and its matching public key, since the layout wants X
// and Y as well as d. PublicKey is the bare 64 bytes X then Y, with no format prefix.
CryptoResult<EcdhKeyPair> EcdhKeyPair::from_private_scalar(const std::array<std::uint8_t, 32>& scalar,
                                                           const PublicKey& public_key) {
    const BCRYPT_ALG_HANDLE algorithm = ecdh_provider();
    if (algorithm == nullptr) return kKeyGenerationFailed;
    std::uint8_t blob[kPrivateBlobSize];
    store_u32le(blob, BCRYPT_ECDH_PRIVATE_P256_MAGIC);
    // The header's second field is the length of one coordinate in bytes, not of the whole key.
    store_u32le(blob + 4, 32);
    std::copy(public_key.begin(), public_key.end(), blob + 8);
    std::copy(scalar.begin(), scalar.end(), blob + 8 + 64);
    NativePtr native(new Native{});
    const NTSTATUS status =
        BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &native->key, blob, sizeof blob, 0);
    // Wiped before the status is looked at, so that the scalar leaves the stack on success and on
    // failure alike.
    secure_zero(blob, sizeof blob);
    if (!BCRYPT_SUCCESS(status)) {
        native->key = nullptr;
        return kKeyGenerationFailed;
    }
    return EcdhKeyPair(std::move(native));
}

CryptoResult<PublicKey> export_public_key(const EcdhKeyPair& key_pair) {
    std::uint8_t blob[kPublicBlobSize];
    ULONG written = 0;
    // The size check makes sure that the blob is the 72 bytes expected, so the copy below takes X
    // and Y from offset 8 to the end and never reads unwritten bytes.
    if (!BCRYPT_SUCCESS(
            BCryptExportKey(key_pair.native_->key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &written, 0)) ||
        written != sizeof blob) {
        return kExportFailed;
    }
    PublicKey out{};
    std::copy(blob + 8, blob + kPublicBlobSize, out.begin());
    return out;
}

CryptoResult<SharedSecret> ecdh_shared_secret(const EcdhKeyPair& own, const PublicKey& peer) {
    const BCRYPT_ALG_HANDLE algorithm = ecdh_provider();
    if (algorithm == nullptr) return kAgreementFailed;
    std::uint8_t blob[kPublicBlobSize];
    store_u32le(blob, BCRYPT_ECDH_PUBLIC_P256_MAGIC);
    store_u32le(blob + 4, 32);
    std::copy(peer.begin(), peer.end(), blob + 8);
    // The import is where CNG refuses coordinates outside the field and points off the curve.
    BCRYPT_KEY_HANDLE peer_key = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &peer_key, blob, sizeof blob, 0))) {
        // A separate error from kAgreementFailed, so a caller can tell a refused peer key from a
        // failure in the agreement itself.
        return kInvalidPublicKey;
    }

    std::uint8_t raw[32];
    ULONG written = 0;
    BCRYPT_SECRET_HANDLE secret = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptSecretAgreement(own.native_->key, peer_key, &secret, 0));
    // The secret handle exists only if the agreement succeeded, so it is destroyed inside this
    // branch; the peer key is destroyed on both outcomes.
    if (ok) {
        ok = BCRYPT_SUCCESS(BCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, raw, sizeof raw, &written, 0)) &&
             written == sizeof raw;
        BCryptDestroySecret(secret);
    }
    BCryptDestroyKey(peer_key);
    if (!ok) {
        secure_zero(raw, sizeof raw);
        return kAgreementFailed;
    }
    // The raw secret comes little-endian; the shared secret is the big-endian X coordinate.
    SharedSecret out{};
    // raw[31] becomes out[0]: a raw secret of 01 followed by 31 zero bytes turns into 31 zero
    // bytes followed by 01.
    std::reverse_copy(raw, raw + sizeof raw, out.begin());
    secure_zero(raw, sizeof raw);
    return out;
}

namespace aead {

CryptoResult<SessionCipher::NativePtr> create_key(const std::array<std::uint8_t, 32>& key) {
    const BCRYPT_ALG_HANDLE algorithm = aes_gcm_provider();
    if (algorithm == nullptr) return kKeyCreationFailed;
    SessionCipher::NativePtr native(new SessionCipher::Native{});
    // With a null key object of size 0, CNG allocates that memory itself and frees it with the key
    // handle.
    if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(algorithm, &native->key, nullptr, 0, input(key.data()),
                                                   static_cast<ULONG>(key.size()), 0))) {
        native->key = nullptr;
        return kKeyCreationFailed;
    }
    return native;
}

namespace {

// The per-call GCM parameters; lives on the caller's stack.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO mode_info(const std::uint8_t (&nonce)[12], ByteView aad,
                                                const std::uint8_t* tag) {
    // The struct stores pointers, not copies: nonce, aad and tag must stay alive until the cipher
    // call returns. The cast of the aad size relies on the fits_ulong() checks made by encrypt and
    // decrypt beforehand.
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = input(nonce);
    info.cbNonce = sizeof nonce;
    info.pbAuthData = aad.empty() ? nullptr : input(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = input(tag);
    info.cbTag = 16;
    return info;
}

}  // namespace

// GCM adds no padding, so 1000 bytes of plaintext give 1000 of ciphertext, with the 16-byte tag
// written separately. The caller must never use a nonce twice under one key, as GCM's protection
// depends on it.
bool encrypt(SessionCipher::Native& key, const std::uint8_t (&nonce)[12], ByteView aad, ByteView plaintext,
             std::uint8_t* ciphertext, std::uint8_t* tag) {
    if (!fits_ulong(aad.size()) || !fits_ulong(plaintext.size())) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = mode_info(nonce, aad, tag);
    std::uint8_t empty = 0;  // an empty message still needs valid buffer pointers
    const ULONG length = static_cast<ULONG>(plaintext.size());
    ULONG written = 0;
    const NTSTATUS status = BCryptEncrypt(key.key, length > 0 ? input(plaintext.data()) : &empty, length, &info,
                                          nullptr, 0, length > 0 ? ciphertext : &empty, length, &written, 0);
    return BCRYPT_SUCCESS(status) && written == length;
}

// A tag that does not match makes CNG return a failure status and this return false; the plaintext
// buffer must then not be used. An empty message still has its tag checked, over the aad.
bool decrypt(SessionCipher::Native& key, const std::uint8_t (&nonce)[12], ByteView aad, ByteView ciphertext,
             const std::uint8_t* tag, std::uint8_t* plaintext) {
    if (!fits_ulong(aad.size()) || !fits_ulong(ciphertext.size())) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = mode_info(nonce, aad, tag);
    std::uint8_t empty = 0;
    const ULONG length = static_cast<ULONG>(ciphertext.size());
    ULONG written = 0;
    const NTSTATUS status = BCryptDecrypt(key.key, length > 0 ? input(ciphertext.data()) : &empty, length, &info,
                                          nullptr, 0, length > 0 ? plaintext : &empty, length, &written, 0);
    return BCRYPT_SUCCESS(status) && written == length;
}

// Counterpart of create_key(): the CNG handle goes first, because deleting the struct would lose
// it.
void destroy(SessionCipher::Native* key) {
    if (key == nullptr) return;
    if (key->key != nullptr) BCryptDestroyKey(key->key);
    delete key;
}

}  // namespace aead

}  // namespace veilcast
