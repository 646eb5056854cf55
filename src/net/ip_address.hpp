// IPv4 and IPv6 addresses as values, with their standard text forms parsed and printed
// without the platform (no zone index, port or brackets here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veilcast {

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    // IPv4 uses the first 4 bytes, in network order.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    bool is_v6() const { return family == Family::V6; }
    bool operator==(const IpAddress&) const = default;
};

// Dotted decimal: exactly four decimal parts of 0..255 (leading zeros allowed up to 3 digits).
std::optional<IpAddress> parse_ipv4(std::string_view text);
// RFC 4291 text forms: eight groups, "::" once, an optional trailing dotted IPv4 part.
std::optional<IpAddress> parse_ipv6(std::string_view text);
// IPv4 first, then IPv6.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// RFC 5952 form for IPv6 (lower case, longest run of zero groups as "::").
std::string to_string(const IpAddress& address);

}  // namespace veilcast
