/*
 * Turns text into address values and back. An IPv6 text is split at "::" into a head and a tail,
 * parse_groups collects each side as 16-bit groups, and the head is laid at the front and the tail
 * at the end of 16 zeroed bytes. parse_ipv4 serves both plain addresses and the dotted end of an
 * IPv6 one. Malformed text gives nullopt, never a partial address. Printing works from the bytes
 * alone, so the spelling that was parsed is not kept.
 */
#include "net/ip_address.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/format.hpp"

namespace veilcast {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
    IpAddress address;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        int digits = 0;
        // Stopping at four digits keeps value at 9999 or below however long the run is. Reaching
        // the fourth already fails the part: "001" gives 1, "0001" is refused.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        address.bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses colon-separated groups (possibly ending in dotted IPv4) into 16-bit values.
bool parse_groups(std::string_view text, std::vector<std::uint16_t>& groups) {
    // No groups is a valid side of "::", as on the left of "::1". A wholly empty address still
    // fails, because parse_ipv6 then wants eight groups.
    if (text.empty()) return true;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t colon = text.find(':', pos);
        const std::string_view group =
            text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            const auto v4 = parse_ipv4(group);
            if (!v4) return false;
            groups.push_back(static_cast<std::uint16_t>((v4->bytes[0] << 8) | v4->bytes[1]));
            groups.push_back(static_cast<std::uint16_t>((v4->bytes[2] << 8) | v4->bytes[3]));
            return true;
        }
        // An empty group means a stray single colon, as in "1:" or ":1". The four-digit limit
        // keeps value within 16 bits.
        if (group.empty() || group.size() > 4) return false;
        unsigned value = 0;
        for (char c : group) {
            const int digit = hex_value(c);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (colon == std::string_view::npos) return true;
        pos = colon + 1;
    }
}

}  // namespace

std::optional<IpAddress> parse_ipv6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const std::size_t gap = text.find("::");
    if (gap != std::string_view::npos) {
        // Searching from gap + 1, not gap + 2, also refuses ":::", where the two matches overlap.
        if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        const std::string_view left = text.substr(0, gap);
        const std::string_view right = text.substr(gap + 2);
        // The dotted IPv4 part may only end the address.
        if (left.find('.') != std::string_view::npos) return std::nullopt;
        if (!parse_groups(left, head) || !parse_groups(right, tail)) return std::nullopt;
        // At most seven written groups, so "::" stands for at least one zero group.
        if (head.size() + tail.size() > 7) return std::nullopt;
    } else {
        if (!parse_groups(text, head) || head.size() != 8) return std::nullopt;
    }
    IpAddress address;
    address.family = IpAddress::Family::V6;
    for (std::size_t i = 0; i < head.size(); ++i) {
        address.bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
    }
    // Right-aligns the tail: for "fe80::1:2" it has two groups, so start is 6 and they fill bytes
    // 12 to 15. Without "::" the tail is empty and the loop does not run.
    const std::size_t start = 8 - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i) {
        address.bytes[2 * (start + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
        address.bytes[2 * (start + i) + 1] = static_cast<std::uint8_t>(tail[i]);
    }
    return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) return v4;
    return parse_ipv6(text);
}

std::string to_string(const IpAddress& address) {
    if (!address.is_v6()) {
        return format("{}.{}.{}.{}", address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
    }
    // An IPv4 address mapped into IPv6 keeps its dotted form after the prefix.
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.bytes.begin())) {
        return format("::ffff:{}.{}.{}.{}", address.bytes[12], address.bytes[13], address.bytes[14], address.bytes[15]);
    }
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]);
    }
    int best_start = -1, best_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs, and a lone zero group is
        // printed as 0: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
        if (j - i > best_length && j - i >= 2) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own ++i takes the last step: a run of 2 starting at group 2 sets i to 3,
            // and printing resumes at 4.
            i += best_length - 1;
            continue;
        }
        // After "::" the separator is already there.
        if (!out.empty() && out.back() != ':') out += ':';
        out += format("{:x}", groups[i]);
    }
    return out;
}

}  // namespace veilcast
