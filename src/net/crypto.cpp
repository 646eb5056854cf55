// The portable half of the crypto layer: error values and the datagram protection of a session
// direction (header, nonce and counter rules). The primitives themselves live in the backends.
#include "net/crypto.hpp"
#include "net/crypto_errors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

namespace veilcast {

namespace {

using namespace crypto_errors;

// The 12-byte GCM nonce: the direction's prefix, then the datagram's counter, both little-endian.
void build_nonce(std::uint8_t (&nonce)[12], std::uint32_t prefix, std::uint64_t counter) {
    store_u32le(nonce, prefix);
    store_u64le(nonce + 4, counter);
}

}  // namespace

bool CryptoError::operator==(const CryptoError& other) const { return std::strcmp(message, other.message) == 0; }

std::ostream& operator<<(std::ostream& out, const CryptoError& error) {
    return out << "CryptoError(\"" << error.message << "\")";
}

EcdhKeyPair::EcdhKeyPair(NativePtr native) : native_(std::move(native)) {}
EcdhKeyPair::EcdhKeyPair(EcdhKeyPair&&) noexcept = default;
EcdhKeyPair& EcdhKeyPair::operator=(EcdhKeyPair&&) noexcept = default;
EcdhKeyPair::~EcdhKeyPair() = default;

void SessionCipher::NativeDeleter::operator()(Native* native) const noexcept { aead::destroy(native); }

SessionCipher::SessionCipher(NativePtr native, std::uint32_t nonce_prefix)
    : native_(std::move(native)), nonce_prefix_(nonce_prefix) {}
SessionCipher::SessionCipher(SessionCipher&&) noexcept = default;
SessionCipher& SessionCipher::operator=(SessionCipher&&) noexcept = default;
SessionCipher::~SessionCipher() = default;

CryptoResult<SessionCipher> SessionCipher::create(const std::array<std::uint8_t, 32>& key, std::uint32_t nonce_prefix) {
    auto native = aead::create_key(key);
    if (!native) return std::move(native).take_error();
    return SessionCipher(std::move(native).value(), nonce_prefix);
}

CryptoResult<std::size_t> SessionCipher::seal(std::uint8_t type, ByteView plaintext, MutableByteView out) {
    if (out.size() < kSealOverhead || out.size() - kSealOverhead < plaintext.size()) {
        return kBufferTooSmall;
    }
    if (counter_ == std::numeric_limits<std::uint64_t>::max()) return kCounterExhausted;
    // The counter moves before the encryption, so a failed call never lets a nonce be reused.
    ++counter_;

    std::uint8_t* header = out.data();
    header[0] = type;
    store_u64le(header + 1, counter_);
    std::uint8_t nonce[12];
    build_nonce(nonce, nonce_prefix_, counter_);

    std::uint8_t* ciphertext = header + kHeaderSize;
    std::uint8_t* tag = ciphertext + plaintext.size();
    if (!aead::encrypt(*native_, nonce, ByteView(header, kHeaderSize), plaintext, ciphertext, tag)) {
        return kEncryptFailed;
    }
    return plaintext.size() + kSealOverhead;
}

CryptoResult<SessionCipher::Opened> SessionCipher::open(ByteView datagram, MutableByteView out) {
    if (datagram.size() < kSealOverhead) return kShortPacket;
    const std::uint64_t counter = load_u64le(datagram.data() + 1);
    // No window: anything at or below the last accepted counter is a replay or came late.
    if (counter <= counter_) return kReplayed;

    const std::size_t length = datagram.size() - kSealOverhead;
    if (out.size() < length) return kBufferTooSmall;
    std::uint8_t nonce[12];
    build_nonce(nonce, nonce_prefix_, counter);

    const ByteView header = datagram.first(kHeaderSize);
    const ByteView ciphertext = datagram.subspan(kHeaderSize, length);
    const std::uint8_t* tag = datagram.data() + kHeaderSize + length;
    if (!aead::decrypt(*native_, nonce, header, ciphertext, tag, out.data())) {
        // The backends write plaintext before the tag is checked; none of it may be used.
        std::fill_n(out.data(), length, std::uint8_t{0});
        return kAuthenticationFailed;
    }
    counter_ = counter;
    return Opened{datagram[0], length};
}

}  // namespace veilcast
