// When the Windows Firewall rule "veilcast" lets the headset in: the rule's fields as text and
// numbers, and the test that the check applies to them (same executable, enabled inbound allow,
// the port listed on its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veilcast {

inline constexpr std::string_view kFirewallRuleName = "veilcast";

struct FirewallRuleView {
    std::string application_name;
    std::string local_ports;
    bool enabled = false;
    long direction = 0;  // 1 inbound
    long action = 0;     // 1 allow
};

// Same length in UTF-8 bytes and equal byte by byte after folding ASCII letters only.
bool same_executable_path(std::string_view a, std::string_view b);
// One comma-separated piece, trimmed, is the port in decimal; ranges and keywords never match.
bool local_ports_list(std::string_view local_ports, std::uint16_t port);
bool firewall_rule_allows(const FirewallRuleView& rule, std::string_view exe_path, std::uint16_t port);

}  // namespace veilcast
