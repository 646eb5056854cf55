#include "net/receive_limits.hpp"

#include <gtest/gtest.h>

namespace veilcast {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Admits `count` datagrams at `at` and answers how many got through.
int admitted(ClearMessageLimiter& limiter, Instant at, int count) {
    int passed = 0;
    for (int i = 0; i < count; ++i) passed += limiter.admit(at) ? 1 : 0;
    return passed;
}

TEST(ReceiveLimits, FortyClearDatagramsPerWindow) {
    ClearMessageLimiter limiter;
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 40), 40);
    EXPECT_FALSE(limiter.admit(t0 + milliseconds(10)));  // the 41st, even a valid HELLO
    EXPECT_FALSE(limiter.admit(t0 + milliseconds(1000)));  // exactly one second is still the window
    EXPECT_TRUE(limiter.admit(t0 + milliseconds(1000) + nanoseconds(1)));
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(1500), 45), 39);
}

TEST(ReceiveLimits, WindowStartsWithTheFirstDatagramAfterTheOldOneEnded) {
    ClearMessageLimiter limiter;
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 40), 40);
    // A quiet spell, then a new window begins at 5 s, not on a one-second grid.
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(5000), 20), 20);
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(5900), 25), 20);  // same window: 40 in all
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(6001), 1), 1);    // more than 1 s after 5 s
}

TEST(ReceiveLimits, RefusedDatagramsDoNotExtendTheWindow) {
    ClearMessageLimiter limiter;
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 40), 40);
    // A flood during the window is refused but does not move the window's start.
    for (int ms = 1; ms <= 1000; ++ms) EXPECT_FALSE(limiter.admit(t0 + milliseconds(ms)));
    EXPECT_TRUE(limiter.admit(t0 + milliseconds(1001)));
}

TEST(ReceiveLimits, SparseTrafficCountsPerWindowNotPerSecondSlide) {
    ClearMessageLimiter limiter;
    const Instant t0{};
    EXPECT_EQ(admitted(limiter, t0, 30), 30);
    // 0.9 s later: still the first window, ten more fit.
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(900), 15), 10);
    // 1.1 s after the start: a fresh window, although 25 datagrams came within the last 0.2 s.
    EXPECT_EQ(admitted(limiter, t0 + milliseconds(1100), 40), 40);
}

TEST(ReceiveLimits, SourceAddressFilter) {
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.0.0", true},          {"10.255.255.255", true},   {"9.255.255.255", false},
        {"11.0.0.1", false},         {"172.15.255.255", false},  {"172.16.0.0", true},
        {"172.31.255.1", true},      {"172.32.0.1", false},      {"192.168.0.1", true},
        {"192.168.255.255", true},   {"192.167.255.255", false}, {"192.169.0.1", false},
        {"169.254.0.1", true},       {"169.254.255.255", true},  {"169.253.255.255", false},
        {"169.255.0.1", false},      {"127.0.0.1", true},        {"127.255.255.254", true},
        {"128.0.0.1", false},        {"126.255.255.255", false}, {"8.8.8.8", false},
        {"0.0.0.0", false},          {"255.255.255.255", false}, {"100.64.0.1", false},
        {"::1", true},               {"::", false},              {"::2", false},
        {"::101", false},            {"::1:0:0:1", false},
        {"1::1", false},             {"fc00::", true},           {"fc00::1", true},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},       {"fbff::1", false},
        {"fe00::1", false},          {"fe80::", true},           {"fe80::1", true},
        {"febf:ffff::1", true},      {"fec0::1", false},         {"fe7f::1", false},
        {"ff02::1", false},          {"2001:db8::1", false},     {"::ffff:192.168.1.1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto address = parse_ip_address(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(is_allowed_source(*address), c.allowed) << c.address;
    }
}

}  // namespace
}  // namespace veilcast
