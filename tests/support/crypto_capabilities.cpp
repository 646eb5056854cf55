/*
 * Probes the crypto layer by running real key operations and turns the results into skip reasons
 * for tests. Each public function keeps its answer in a function-local static, so a probe runs at
 * most once per process. The Wine check stands first in each condition, so elsewhere no probe runs
 * and nothing is reported missing.
 */
#include "support/crypto_capabilities.hpp"

#include <algorithm>
#include <iterator>

#include "net/crypto.hpp"
#include "support/temp_dir.hpp"

namespace veilcast::test {
namespace {

// Derives the secret from both sides, each with its own private key and the other's public key;
// the two results must match. Any failed step counts as not working.
bool ecdh_agreement_works() {
    auto a = EcdhKeyPair::generate();
    auto b = EcdhKeyPair::generate();
    if (!a || !b) return false;
    auto pa = export_public_key(*a);
    auto pb = export_public_key(*b);
    if (!pa || !pb) return false;
    auto ab = ecdh_shared_secret(*a, *pb);
    auto ba = ecdh_shared_secret(*b, *pa);
    return ab && ba && *ab == *ba && *ab != SharedSecret{};
}

bool off_curve_point_refused() {
    auto own = EcdhKeyPair::generate();
    if (!own) return false;
    auto point = export_public_key(*own);
    if (!point) return false;
    PublicKey off_curve = *point;
    // Bytes 0 to 31 hold x and 32 to 63 hold y, so this flips the lowest bit of y.
    off_curve[63] ^= 1;  // y changed: no longer on the curve
    auto shared = ecdh_shared_secret(*own, off_curve);
    // Only this exact error counts as a refusal; another failure, or a derived secret, does not
    // show that the point was checked.
    return !shared && shared.error() == CryptoError{"invalid ECDH public key"};
}

// The point of P-256 with x = 0: y is the square root of the curve's b.
bool zero_x_point_accepted() {
    // Value-initialised, so x stays zero and only the y half is filled in below.
    PublicKey point{};
    const std::uint8_t y[32] = {0x66, 0x48, 0x5c, 0x78, 0x0e, 0x2f, 0x83, 0xd7, 0x24, 0x33, 0xbd,
                                0x5d, 0x84, 0xa0, 0x6b, 0xb6, 0x54, 0x1c, 0x2a, 0xf3, 0x1d, 0xae,
                                0x87, 0x17, 0x28, 0xbf, 0x85, 0x6a, 0x17, 0x4f, 0x93, 0xf4};
    std::copy(std::begin(y), std::end(y), point.begin() + 32);
    auto own = EcdhKeyPair::generate();
    return own && static_cast<bool>(ecdh_shared_secret(*own, point));
}

}  // namespace

bool wine_refuses_zero_x() {
    // The agreement is tested before the point: where no secret can be derived at all, a failure
    // with this point would say nothing about its x.
    static const bool refuses = running_under_wine() && !missing_ecdh_agreement() && !zero_x_point_accepted();
    return refuses;
}

std::optional<std::string> missing_ecdh_agreement() {
    static const bool missing = running_under_wine() && !ecdh_agreement_works();
    if (!missing) return std::nullopt;
    return "this Wine's CNG derives no ECDH secret (BCryptDeriveKey after BCryptSecretAgreement)";
}

std::optional<std::string> missing_point_check() {
    static const bool missing = running_under_wine() && !off_curve_point_refused();
    if (!missing) return std::nullopt;
    return "this Wine's CNG accepts a P-256 public key that is not on the curve";
}

}  // namespace veilcast::test
