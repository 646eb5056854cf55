/*
 * Limits clear messages per source address and overall, and tests whether an address lies in a
 * private, link-local or loopback range. The limiter looks up the source's window, counts the
 * datagram there, and passes it to the global window only if that share admits it. Windows have no
 * timer: they roll over when a later datagram is counted.
 */
#include "net/receive_limits.hpp"

#include <algorithm>
#include <span>

namespace veilcast {

bool MessageWindow::admit(Instant now) {
    if (over(now)) {
        start_ = now;
        count_ = 0;
    }
    // Refused datagrams count too, but the count stops just above the limit.
    count_ = std::min(count_ + 1, limit_ + 1);
    // With a limit of 8 the count stops at 9, which still refuses but can never wrap round to an
    // admitted value.
    return count_ <= limit_;
}

// A window never started counts as over; exactly one second after the start still belongs to the
// old window.
bool MessageWindow::over(Instant now) const { return !start_ || now - *start_ > kClearMessageWindow; }

MessageWindow& SourceShares::of(const IpAddress& source, Instant now) {
    const auto used = std::span(shares_).first(used_);
    for (Share& share : used) {
        if (share.source == source) return share.window;
    }
    Share* slot = nullptr;
    if (used_ < shares_.size()) {
        slot = &shares_[used_++];
    } else {
        const auto over =
            std::find_if(used.begin(), used.end(), [now](const Share& share) { return share.window.over(now); });
        // Here the table is full and every window is running, so the range is not empty and each
        // start is set.
        slot = over != used.end() ? &*over
                                  : &*std::min_element(used.begin(), used.end(), [](const Share& a, const Share& b) {
                                        if (a.window.count() != b.window.count()) {
                                            return a.window.count() < b.window.count();
                                        }
                                        return a.window.start() < b.window.start();
                                    });
    }
    *slot = Share{source, MessageWindow(kClearMessagesPerSource)};
    return slot->window;
}

bool SourceShares::holds(const IpAddress& source) const {
    return std::any_of(shares_.begin(), shares_.begin() + static_cast<std::ptrdiff_t>(used_),
                       [&](const Share& share) { return share.source == source; });
}

bool ClearMessageLimiter::admit(const IpAddress& source, Instant now) {
    // Returning early keeps refused datagrams out of the global count: 100 from one source within
    // a window use at most 8 of its 40.
    if (!shares_.of(source, now).admit(now)) return false;
    return global_.admit(now);
}

bool is_allowed_source(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.is_v6()) {
        return b[0] == 10 ||                            // 10.0.0.0/8
               (b[0] == 172 && (b[1] & 0xF0) == 16) ||  // 172.16.0.0/12
               (b[0] == 192 && b[1] == 168) ||          // 192.168.0.0/16
               (b[0] == 169 && b[1] == 254) ||          // 169.254.0.0/16
               b[0] == 127;                             // 127.0.0.0/8
    }
    const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t v) { return v == 0; }) && b[15] == 1;
    return loopback ||                               // ::1
           (b[0] & 0xFE) == 0xFC ||                  // fc00::/7
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);  // fe80::/10
}

}  // namespace veilcast
