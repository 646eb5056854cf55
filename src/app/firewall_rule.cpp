/*
 * Decides whether a firewall rule, already read into text and numbers, lets a program receive on a
 * port; the rule's name plays no part here.
 */
#include "app/firewall_rule.hpp"

#include "core/strings.hpp"

namespace veilcast {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_executable_path(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool local_ports_list(std::string_view local_ports, std::uint16_t port) {
    const std::string wanted = std::to_string(port);
    std::size_t start = 0;
    // With <=, an empty list or a trailing comma still yields a last, empty piece: for "80," start
    // reaches 3, the length, where substr is still valid, and then 4 ends the loop.
    while (start <= local_ports.size()) {
        std::size_t comma = local_ports.find(',', start);
        if (comma == std::string_view::npos) comma = local_ports.size();
        if (trim_unicode(local_ports.substr(start, comma - start)) == wanted) return true;
        start = comma + 1;
    }
    return false;
}

bool firewall_rule_allows(const FirewallRuleView& rule, std::string_view exe_path, std::uint16_t port) {
    return same_executable_path(rule.application_name, exe_path) && rule.enabled && rule.direction == 1 &&
           rule.action == 1 && local_ports_list(rule.local_ports, port);
}

}  // namespace veilcast
