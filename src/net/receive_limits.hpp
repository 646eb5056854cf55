// What the host's receive loop checks before it looks at a datagram's content: the rate limit
// of clear (handshake and pairing) messages, and the filter of source addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "net/ip_address.hpp"

namespace veilcast {

inline constexpr std::uint32_t kClearMessagesPerWindow = 40;
inline constexpr Duration kClearMessageWindow = std::chrono::seconds(1);
// Each source address's share of the window: a headset resends a clear message every 250 ms
// at most, so pairing or a handshake needs a few per second; five sources at their limit fill
// the global window.
inline constexpr std::uint32_t kClearMessagesPerSource = 8;
// Sources with a share of their own at a time.
inline constexpr std::size_t kClearMessageSources = 64;

// At most `limit` datagrams per window. A window starts with the first datagram that arrives
// more than one second after the current window began; until then further datagrams are
// refused, and refused ones count too.
class MessageWindow {
public:
    explicit MessageWindow(std::uint32_t limit) : limit_(limit) {}

    // Counts one datagram arriving at `now`; true when it may be processed.
    bool admit(Instant now);
    // True when a datagram at `now` would begin a new window.
    bool over(Instant now) const;
    std::optional<Instant> start() const { return start_; }
    // Datagrams counted in the current window (at most the limit + 1).
    std::uint32_t count() const { return count_; }

private:
    std::uint32_t limit_;
    std::optional<Instant> start_;
    std::uint32_t count_ = 0;
};

// Each source address's own window of clear messages, in a table of 64 sources. A new source
// takes a free slot, else the slot of a source whose window is over (nothing is lost with it),
// else of the source that sent the fewest datagrams in its window (the earliest of those), so
// that sources spending their share stay counted.
class SourceShares {
public:
    MessageWindow& of(const IpAddress& source, Instant now);
    bool holds(const IpAddress& source) const;
    std::size_t size() const { return used_; }

private:
    struct Share {
        IpAddress source;
        MessageWindow window{kClearMessagesPerSource};
    };
    std::array<Share, kClearMessageSources> shares_{};
    std::size_t used_ = 0;
};

// The clear (handshake and pairing) messages: every datagram whose byte 0 is below 0x10
// counts, whatever its type or validity. A datagram first counts in its source address's share
// (8 per window); only one that its share admits counts in the global window (40 per window),
// so a source flooding the port spends its own share and leaves the rest to the others.
// Against more sources than the table holds, the global window still holds.
class ClearMessageLimiter {
public:
    bool admit(const IpAddress& source, Instant now);

private:
    SourceShares shares_;
    MessageWindow global_{kClearMessagesPerWindow};
};

// Private, link-local and loopback sources: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 169.254.0.0/16, 127.0.0.0/8, ::1, fc00::/7, fe80::/10. IPv4 addresses mapped into IPv6 are
// refused like every other IPv6 address outside those ranges.
bool is_allowed_source(const IpAddress& address);

}  // namespace veilcast
