// What the running platform's crypto can do, probed once. Wine 8's CNG generates and exports
// P-256 keys but derives no ECDH secret and imports points without checking them; Wine 10
// derives the secret. Tests of those facilities skip only where the probe shows them missing
// under Wine, so a newer Wine runs them and real Windows never skips them.
#pragma once

#include <optional>
#include <string>

namespace veilcast::test {

// The reason to skip a test that needs the ECDH key agreement, or nothing when it works (or
// when this is not Wine, where a failing agreement is a fault the test must show).
std::optional<std::string> missing_ecdh_agreement();

// The same for the refusal of a public key that is not a point of the curve.
std::optional<std::string> missing_point_check();

// True under a Wine whose CNG refuses the one valid public key whose x coordinate is zero (Wine
// 10 hands it to GnuTLS, which cannot read a zero integer); real Windows takes it.
bool wine_refuses_zero_x();

}  // namespace veilcast::test
