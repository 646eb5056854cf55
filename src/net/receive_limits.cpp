/*
 * A fixed-window counter and a byte-prefix test, both cheap enough to run before any parsing or
 * decryption; only the counter keeps state between calls.
 */
#include "net/receive_limits.hpp"

#include <algorithm>

namespace veilcast {

bool ClearMessageLimiter::admit(Instant now) {
    if (!window_start_ || now - *window_start_ > kClearMessageWindow) {
        window_start_ = now;
        count_ = 0;
    }
    // Refused datagrams count too, but the count stops just above the limit.
    count_ = std::min(count_ + 1, kClearMessagesPerWindow + 1);
    // The 40th datagram of a window passes and the 41st sets the count to 41 and fails; the cap
    // keeps a long flood from wrapping the counter back to admitted values.
    return count_ <= kClearMessagesPerWindow;
}

bool is_allowed_source(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.is_v6()) {
        // The mask keeps the high four bits, so 172.16 to 172.31 pass and 172.32 does not.
        return b[0] == 10 ||                            // 10.0.0.0/8
               (b[0] == 172 && (b[1] & 0xF0) == 16) ||  // 172.16.0.0/12
               (b[0] == 192 && b[1] == 168) ||          // 192.168.0.0/16
               (b[0] == 169 && b[1] == 254) ||          // 169.254.0.0/16
               b[0] == 127;                             // 127.0.0.0/8
    }
    const bool loopback =
        std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t v) { return v == 0; }) && b[15] == 1;
    return loopback ||                                // ::1
           (b[0] & 0xFE) == 0xFC ||                   // fc00::/7
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);   // fe80::/10
}

}  // namespace veilcast
