// Identifiers and long-term keys shared by the protocol, the paired-headset store and pairing.
#pragma once

#include <array>
#include <cstdint>

namespace veilcast {

using HeadsetId = std::array<std::uint8_t, 16>;  // random, assigned by the host at pairing
using HostId = std::array<std::uint8_t, 16>;     // random, created with the paired-headset file
using PairingKey = std::array<std::uint8_t, 32>;

}  // namespace veilcast
