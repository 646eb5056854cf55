#include "net/receive_limits.hpp"

#include <gtest/gtest.h>

namespace veilcast {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Admits `count` datagrams at `at` and answers how many got through.
int admitted(MessageWindow& limiter, Instant at, int count) {
    int passed = 0;
    for (int i = 0; i < count; ++i) passed += limiter.admit(at) ? 1 : 0;
    return passed;
}
int admitted(ClearMessageLimiter& limiter, const IpAddress& source, Instant at, int count) {
    int passed = 0;
    for (int i = 0; i < count; ++i) passed += limiter.admit(source, at) ? 1 : 0;
    return passed;
}

IpAddress source(std::uint8_t c, std::uint8_t d) { return IpAddress::v4(192, 168, c, d); }

TEST(ReceiveLimits, FortyClearDatagramsPerWindow) {
    MessageWindow limiter(kClearMessagesPerWindow);
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 40), 40);
    EXPECT_FALSE(limiter.admit(t0 + milliseconds(10)));    // the 41st, even a valid HELLO
    EXPECT_FALSE(limiter.admit(t0 + milliseconds(1000)));  // exactly one second is still the window
    EXPECT_TRUE(limiter.admit(t0 + milliseconds(1000) + nanoseconds(1)));
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(1500), 45), 39);
}

TEST(ReceiveLimits, WindowStartsWithTheFirstDatagramAfterTheOldOneEnded) {
    MessageWindow limiter(kClearMessagesPerWindow);
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 40), 40);
    // A quiet spell, then a new window begins at 5 s, not on a one-second grid.
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(5000), 20), 20);
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(5900), 25), 20);  // same window: 40 in all
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(6001), 1), 1);    // more than 1 s after 5 s
}

TEST(ReceiveLimits, RefusedDatagramsDoNotExtendTheWindow) {
    MessageWindow limiter(kClearMessagesPerWindow);
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 40), 40);
    // A flood during the window is refused but does not move the window's start.
    for (int ms = 1; ms <= 1000; ++ms) EXPECT_FALSE(limiter.admit(t0 + milliseconds(ms)));
    EXPECT_TRUE(limiter.admit(t0 + milliseconds(1001)));
}

TEST(ReceiveLimits, SparseTrafficCountsPerWindowNotPerSecondSlide) {
    MessageWindow limiter(kClearMessagesPerWindow);
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 30), 30);
    // 0.9 s later: still the first window, ten more fit.
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(900), 15), 10);
    // 1.1 s after the start: a fresh window, although 25 datagrams came within the last 0.2 s.
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(1100), 40), 40);
}

// 45 datagrams at the start of every window from one source no longer starve another one.
TEST(ReceiveLimits, AFloodingSourceSpendsOnlyItsOwnShare) {
    ClearMessageLimiter limiter;
    const IpAddress flooder = IpAddress::v4(127, 0, 0, 2);
    const IpAddress headset = IpAddress::v4(127, 0, 0, 1);
    const Instant t0{};
    for (int window = 0; window < 6; ++window) {
        SCOPED_TRACE(window);
        const Instant start = t0 + milliseconds(1001 * window);
        EXPECT_EQ(admitted(limiter, flooder, start, 45), 8);
        // The headset's pairing and handshake resends, four a second, all get through.
        for (int ms = 0; ms < 1000; ms += 250) {
            EXPECT_TRUE(limiter.admit(headset, start + milliseconds(ms) + nanoseconds(1)));
        }
        EXPECT_EQ(admitted(limiter, flooder, start + milliseconds(500), 45), 0);
    }
}

TEST(ReceiveLimits, SharesOfManySourcesStillMeetTheGlobalLimit) {
    ClearMessageLimiter limiter;
    const Instant t0{};
    // Five sources at their share fill the window; a sixth source is refused until it ends.
    for (std::uint8_t d = 1; d <= 5; ++d) EXPECT_EQ(admitted(limiter, source(0, d), t0, 10), 8);
    EXPECT_FALSE(limiter.admit(source(0, 6), t0 + milliseconds(999)));
    EXPECT_TRUE(limiter.admit(source(0, 6), t0 + milliseconds(1001)));
    // Each source's own window runs from its own first datagram (at 999 ms for the sixth, whose
    // refused datagram counts in its share too).
    EXPECT_EQ(admitted(limiter, source(0, 6), t0 + milliseconds(1500), 10), 6);
    EXPECT_EQ(admitted(limiter, source(0, 1), t0 + milliseconds(1500), 10), 8);
    // The address is the source: IPv6 and IPv4 with the same bytes are two sources.
    IpAddress v6 = source(0, 1);
    v6.family = IpAddress::Family::V6;
    EXPECT_EQ(admitted(limiter, v6, t0 + milliseconds(1600), 10), 8);
}

TEST(ReceiveLimits, TheShareTableIsBoundedAndKeepsFloodingSourcesCounted) {
    SourceShares shares;
    const Instant t0{};
    const IpAddress flooder = source(9, 9);
    for (int i = 0; i < 9; ++i) (void)shares.of(flooder, t0).admit(t0);
    for (std::uint8_t d = 0; d < 63; ++d) {
        EXPECT_TRUE(shares.of(source(1, d), t0 + milliseconds(10)).admit(t0 + milliseconds(10)));
    }
    ASSERT_EQ(shares.size(), kClearMessageSources);

    // Full, and no window is over: newcomers take the slots of sources that sent little.
    for (std::uint8_t d = 0; d < 70; ++d) {
        (void)shares.of(source(2, d), t0 + milliseconds(500)).admit(t0 + milliseconds(500));
    }
    EXPECT_EQ(shares.size(), kClearMessageSources);
    ASSERT_TRUE(shares.holds(flooder));
    EXPECT_FALSE(shares.of(flooder, t0 + milliseconds(600)).admit(t0 + milliseconds(600)));

    // Once the flooder's window is over, its slot is the first to go: nothing is lost with it.
    const IpAddress late = source(3, 0);
    (void)shares.of(late, t0 + milliseconds(1001)).admit(t0 + milliseconds(1001));
    EXPECT_FALSE(shares.holds(flooder));
    EXPECT_TRUE(shares.holds(late));
    EXPECT_TRUE(shares.holds(source(2, 69)));
}

TEST(ReceiveLimits, SourceAddressFilter) {
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.1", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.1", true},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"192.168.255.255", true},
        {"192.167.255.255", false},
        {"192.169.0.1", false},
        {"169.254.0.1", true},
        {"169.254.255.255", true},
        {"169.253.255.255", false},
        {"169.255.0.1", false},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"100.64.0.1", false},
        {"::1", true},
        {"::", false},
        {"::2", false},
        {"::101", false},
        {"::1:0:0:1", false},
        {"1::1", false},
        {"fc00::", true},
        {"fc00::1", true},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fbff::1", false},
        {"fe00::1", false},
        {"fe80::", true},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto address = parse_ip_address(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(is_allowed_source(*address), c.allowed) << c.address;
    }
}

}  // namespace
}  // namespace veilcast
