// The cryptographic primitives under the protocol, pairing and the paired-headset file:
// SHA-256, HMAC-SHA256, random bytes, ephemeral P-256 ECDH, one-direction AES-256-GCM datagram
// protection with a strictly increasing counter. Backends: OpenSSL libcrypto (Linux), CNG (Windows).
// The datagram layout, nonce and counter rules are portable (crypto.cpp); only the primitive
// calls differ per backend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/protect.hpp"  // protect_for_user, unprotect_for_user

namespace veilcast {

// An error of this layer: one of its fixed message texts. It never allocates, so refusing a
// forged datagram costs nothing.
struct CryptoError {
    const char* message = "";
    Error to_error() const { return Error{message}; }
    bool operator==(const CryptoError& other) const;
};
// Debug form: CryptoError("message").
std::ostream& operator<<(std::ostream& out, const CryptoError& error);

template <class T>
using CryptoResult = Result<T, CryptoError>;

using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 64>;     // P-256 point: X then Y, big-endian
using SharedSecret = std::array<std::uint8_t, 32>;  // big-endian X of the shared point

inline constexpr std::size_t kSealOverhead = 25;  // 9-byte header + 16-byte tag
inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kTagSize = 16;

// SHA-256 of the concatenation of 1 to 6 parts.
CryptoResult<Digest> sha256(std::initializer_list<ByteView> parts);
// HMAC-SHA256 with a 16- or 32-byte key over the concatenation of 1 to 4 parts.
CryptoResult<Digest> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);
// Fills `out` from the system's preferred generator.
CryptoResult<std::monostate> random_bytes(MutableByteView out);

template <std::size_t N>
CryptoResult<std::array<std::uint8_t, N>> random_array() {
    std::array<std::uint8_t, N> out{};
    if (auto filled = random_bytes(out); !filled) return std::move(filled).take_error();
    return out;
}

// An ephemeral P-256 key pair, used for one pairing and destroyed with it; never stored.
class EcdhKeyPair {
public:
    static CryptoResult<EcdhKeyPair> generate();
    // A key pair with a known private scalar (big-endian), for known-answer tests. `public_key`
    // must be its public point (CNG imports both).
    static CryptoResult<EcdhKeyPair> from_private_scalar(const std::array<std::uint8_t, 32>& scalar,
                                                         const PublicKey& public_key);

    EcdhKeyPair(EcdhKeyPair&&) noexcept;
    EcdhKeyPair& operator=(EcdhKeyPair&&) noexcept;
    ~EcdhKeyPair();

    struct Native;  // backend handle
    struct NativeDeleter {
        void operator()(Native* native) const noexcept;  // backend: destroys the handle
    };
    using NativePtr = std::unique_ptr<Native, NativeDeleter>;

private:
    explicit EcdhKeyPair(NativePtr native);
    NativePtr native_;
    friend CryptoResult<PublicKey> export_public_key(const EcdhKeyPair&);
    friend CryptoResult<SharedSecret> ecdh_shared_secret(const EcdhKeyPair&, const PublicKey&);
};

CryptoResult<PublicKey> export_public_key(const EcdhKeyPair& key_pair);
// "invalid ECDH public key" when `peer` is not a point of P-256.
CryptoResult<SharedSecret> ecdh_shared_secret(const EcdhKeyPair& own, const PublicKey& peer);

// One direction of a session: AES-256-GCM key (created once), 64-bit counter, 32-bit nonce
// prefix. Sending: the counter is the last one sent (the first datagram carries 1).
// Receiving: the counter is the last one accepted; only greater counters open.
class SessionCipher {
public:
    static CryptoResult<SessionCipher> create(const std::array<std::uint8_t, 32>& key, std::uint32_t nonce_prefix);

    // Builds type, counter, ciphertext and tag in `out` (at least plaintext + 25 bytes, not
    // overlapping `plaintext`); returns the datagram length. Allocates nothing.
    CryptoResult<std::size_t> seal(std::uint8_t type, ByteView plaintext, MutableByteView out);

    struct Opened {
        std::uint8_t type = 0;
        std::size_t length = 0;  // plaintext bytes written to the output buffer
    };
    // Checks and decrypts a datagram into `out` (at least datagram − 25 bytes, not overlapping
    // `datagram`). On "authentication failed" those bytes of `out` are zeroed, so no
    // unauthenticated plaintext is left behind.
    CryptoResult<Opened> open(ByteView datagram, MutableByteView out);

    std::uint64_t counter() const { return counter_; }
    std::uint32_t nonce_prefix() const { return nonce_prefix_; }
    // For tests of the counter's end: sets the counter as if that many datagrams passed.
    void set_counter_for_test(std::uint64_t counter) { counter_ = counter; }

    SessionCipher(SessionCipher&&) noexcept;
    SessionCipher& operator=(SessionCipher&&) noexcept;
    ~SessionCipher();

    struct Native;  // backend key object
    struct NativeDeleter {
        void operator()(Native* native) const noexcept;  // aead::destroy
    };
    using NativePtr = std::unique_ptr<Native, NativeDeleter>;

private:
    SessionCipher(NativePtr native, std::uint32_t nonce_prefix);
    NativePtr native_;
    std::uint64_t counter_ = 0;
    std::uint32_t nonce_prefix_ = 0;
};

// Backend AES-256-GCM with a 12-byte nonce and a 16-byte tag; used by SessionCipher only.
namespace aead {
CryptoResult<SessionCipher::NativePtr> create_key(const std::array<std::uint8_t, 32>& key);
// Encrypts `plaintext` to `ciphertext` (same length) and writes the tag; false on failure.
bool encrypt(SessionCipher::Native& key, const std::uint8_t (&nonce)[12], ByteView aad, ByteView plaintext,
             std::uint8_t* ciphertext, std::uint8_t* tag);
// Decrypts and checks the tag; false when authentication fails.
bool decrypt(SessionCipher::Native& key, const std::uint8_t (&nonce)[12], ByteView aad, ByteView ciphertext,
             const std::uint8_t* tag, std::uint8_t* plaintext);
void destroy(SessionCipher::Native* key);
}  // namespace aead

}  // namespace veilcast
