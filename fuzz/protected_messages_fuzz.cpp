// The protected messages: the session cipher's open on any datagram, and every plaintext parser
// of either direction. A datagram the cipher opens must be one it could have sealed.
#include <algorithm>
#include <optional>

#include "fuzz_input.hpp"
#include "net/protocol.hpp"

using namespace veilcast;
using fuzz::require;

namespace {

// The session of the seed corpus (fuzz/seeds.cpp seals its datagrams with it).
SessionCipher headset_to_host() {
    return std::move(derive_session(PairingKey{7}, Nonce{1}, Nonce{2}).value().ciphers.headset_to_host);
}

void parse_every_plaintext(ByteView plaintext) {
    if (const auto input = parse_input(plaintext)) {
        require(input->key_count() <= 32);
        for (std::size_t i = 0; i < input->key_count(); ++i) (void)input->key(i);
    }
    (void)parse_report(plaintext);
    (void)parse_headset_state(plaintext);
    (void)parse_gamepad(plaintext);
    (void)parse_status(plaintext);
    (void)parse_pong(plaintext);
    (void)parse_rumble(plaintext);
    (void)parse_pointer(plaintext);
    if (const auto piece = parse_pointer_shape(plaintext)) {
        require(piece->bytes.size() <= 1200);
        require(std::uint64_t{piece->offset} + piece->bytes.size() <= piece->total_bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView datagram(data, size);
    parse_every_plaintext(datagram);
    if (size > kDatagramBufferSize) return 0;

    // A fresh receiving cipher each time: only the tag decides, not what came before.
    SessionCipher receiver = headset_to_host();
    std::array<std::uint8_t, kDatagramBufferSize> plaintext{};
    const auto opened = receiver.open(datagram, plaintext);
    if (!opened) return 0;
    const ByteView inside(plaintext.data(), opened->length);
    parse_every_plaintext(inside);
    // Sealing the plaintext again at the same counter gives the datagram back.
    SessionCipher sender = headset_to_host();
    sender.set_counter_for_test(receiver.counter() - 1);
    std::array<std::uint8_t, kDatagramBufferSize> again{};
    const auto sealed = sender.seal(opened->type, inside, again);
    require(sealed && std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(*sealed), datagram.begin(),
                                 datagram.end()));
    return 0;
}
