/*
 * Checks on plain values whether a firewall rule counts as letting the program receive on its
 * port; no firewall is queried. The first two tests take the path comparison and the port list
 * alone, the last one a whole rule.
 */
#include "app/firewall_rule.hpp"

#include <gtest/gtest.h>

namespace veilcast {

TEST(FirewallRule, PathsFoldOnlyAsciiLetters) {
    EXPECT_TRUE(same_executable_path("C:\\Apps\\VeilCast.EXE", "c:\\apps\\veilcast.exe"));
    EXPECT_FALSE(same_executable_path("C:\\Other\\veilcast.exe", "C:\\Apps\\veilcast.exe"));
    EXPECT_FALSE(same_executable_path("C:\\Apps\\veilcast.exe ", "C:\\Apps\\veilcast.exe"));
    // "É" and "é" are different letters to the check: only ASCII is folded.
    EXPECT_FALSE(same_executable_path("C:\\\xC3\x89t\xC3\xA9\\v.exe", "C:\\\xC3\xA9t\xC3\xA9\\v.exe"));
    // The accented bytes are equal on both sides here, so only the ASCII V has to be folded.
    EXPECT_TRUE(same_executable_path("C:\\\xC3\xA9t\xC3\xA9\\V.exe", "C:\\\xC3\xA9t\xC3\xA9\\v.exe"));
}

TEST(FirewallRule, PortMustBeListedOnItsOwn) {
    struct Case {
        const char* ports;
        std::uint16_t port;
        bool listed;
    };
    // Entries must match whole once blanks are trimmed: 4780 is not found in 47800, and a range or
    // "*" does not count although it covers the port.
    const Case cases[] = {
        {"47800", 47800, true},
        {"47800, 47801", 47801, true},
        {" 47801 ,47800", 47800, true},
        {"47000-48000", 47800, false},
        {"*", 47800, false},
        {"47800", 4780, false},
        {"047800", 47800, false},
        {"", 47800, false},
        {"47801,", 47801, true},
    };
    for (const Case& c : cases) EXPECT_EQ(local_ports_list(c.ports, c.port), c.listed) << c.ports;
}

TEST(FirewallRule, OnlyAnEnabledInboundAllowRulePasses) {
    const std::string exe = "C:\\Apps\\veilcast.exe";
    // In the Windows numbering direction 1 is inbound and action 1 allows; 2 is outbound and 0
    // blocks.
    const FirewallRuleView good{exe, "47800", true, 1, 1};
    EXPECT_TRUE(firewall_rule_allows(good, exe, 47800));
    FirewallRuleView disabled = good;
    disabled.enabled = false;
    FirewallRuleView outbound = good;
    outbound.direction = 2;
    FirewallRuleView blocking = good;
    blocking.action = 0;
    FirewallRuleView other_copy = good;
    other_copy.application_name = "D:\\old\\veilcast.exe";
    // Each copy differs from the good rule in one field, so that field alone explains the refusal.
    for (const FirewallRuleView& rule : {disabled, outbound, blocking, other_copy}) {
        EXPECT_FALSE(firewall_rule_allows(rule, exe, 47800));
    }
    EXPECT_FALSE(firewall_rule_allows(good, exe, 47801));
}

}  // namespace veilcast
