// What the host's receive loop checks before it looks at a datagram's content: the rate limit
// of clear (handshake and pairing) messages, and the filter of source addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "net/ip_address.hpp"

namespace veilcast {

inline constexpr std::uint32_t kClearMessagesPerWindow = 40;
inline constexpr Duration kClearMessageWindow = std::chrono::seconds(1);

// At most 40 clear datagrams per window. A window starts with the first clear datagram that
// arrives more than one second after the current window began; until then further datagrams
// are refused. Every datagram whose byte 0 is below 0x10 counts, whatever its type or validity.
class ClearMessageLimiter {
public:
    // Counts one clear datagram arriving at `now`; true when it may be processed.
    bool admit(Instant now);

private:
    std::optional<Instant> window_start_;
    std::uint32_t count_ = 0;
};

// Private, link-local and loopback sources: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 169.254.0.0/16, 127.0.0.0/8, ::1, fc00::/7, fe80::/10. IPv4 addresses mapped into IPv6 are
// refused like every other IPv6 address outside those ranges.
bool is_allowed_source(const IpAddress& address);

}  // namespace veilcast
