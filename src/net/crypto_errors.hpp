// The crypto layer's failure texts, shared by the portable part and both backends (the texts
// name the Windows calls on every platform, so logs read the same everywhere).
#pragma once

#include "net/crypto.hpp"

namespace veilcast::crypto_errors {

inline constexpr CryptoError kSha256Failed{"BCryptHash(SHA-256) failed"};
inline constexpr CryptoError kHmacFailed{"BCryptHash(HMAC-SHA256) failed"};
inline constexpr CryptoError kRandomFailed{"BCryptGenRandom failed"};
inline constexpr CryptoError kKeyGenerationFailed{"ECDH key generation failed"};
inline constexpr CryptoError kExportFailed{"ECDH export failed"};
inline constexpr CryptoError kInvalidPublicKey{"invalid ECDH public key"};
inline constexpr CryptoError kAgreementFailed{"ECDH agreement failed"};
inline constexpr CryptoError kKeyCreationFailed{"BCryptGenerateSymmetricKey failed"};
inline constexpr CryptoError kEncryptFailed{"BCryptEncrypt failed"};
inline constexpr CryptoError kCounterExhausted{"counter exhausted"};
inline constexpr CryptoError kBufferTooSmall{"datagram buffer too small"};
inline constexpr CryptoError kShortPacket{"short packet"};
inline constexpr CryptoError kReplayed{"replayed or reordered packet"};
inline constexpr CryptoError kAuthenticationFailed{"authentication failed"};

}  // namespace veilcast::crypto_errors
