// The portable half of the UDP socket: socket addresses as text ("a.b.c.d:port", "[IPv6]:port"
// with "%scope" for a zone), the ownership of the platform handle and the check of a batch's
// layout.
#include <optional>

#include "core/format.hpp"
#include "net/udp.hpp"

namespace veilcast {

namespace {

// Decimal digits only (no sign, no space), with a value up to `limit`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t limit) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > limit) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

Error syntax_error() { return make_error("invalid socket address syntax"); }

}  // namespace

std::string to_string(const SocketAddress& address) {
    if (!address.ip.is_v6()) return format("{}:{}", to_string(address.ip), address.port);
    if (address.scope_id != 0) {
        return format("[{}%{}]:{}", to_string(address.ip), address.scope_id, address.port);
    }
    return format("[{}]:{}", to_string(address.ip), address.port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress address;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return syntax_error();
        }
        std::string_view inside = text.substr(1, close - 1);
        // A numeric zone ("fe80::1%3") names the interface of a link-local address.
        const std::size_t percent = inside.find('%');
        if (percent != std::string_view::npos) {
            const auto scope = parse_decimal(inside.substr(percent + 1), 0xFFFFFFFFu);
            if (!scope) return syntax_error();
            address.scope_id = *scope;
            inside = inside.substr(0, percent);
        }
        const auto ip = parse_ipv6(inside);
        if (!ip) return syntax_error();
        address.ip = *ip;
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return syntax_error();
        const auto ip = parse_ipv4(text.substr(0, colon));
        if (!ip) return syntax_error();
        address.ip = *ip;
        port_text = text.substr(colon + 1);
    }
    if (port_text.size() > 5) return syntax_error();
    const auto port = parse_decimal(port_text, 65535);
    if (!port) return syntax_error();
    address.port = static_cast<std::uint16_t>(*port);
    return address;
}

// Ownership of the handle moves, with what was learnt about it; closing is the platform's.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(other.handle_), v6_(other.v6_), segmentation_(other.segmentation_.load(std::memory_order_relaxed)) {
    other.handle_ = kInvalidHandle;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        v6_ = other.v6_;
        segmentation_.store(other.segmentation_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        other.handle_ = kInvalidHandle;
    }
    return *this;
}

UdpSocket::~UdpSocket() { close(); }

std::size_t UdpSocket::send_batch(ByteView datagrams, std::size_t datagram_size, std::size_t count,
                                  const SocketAddress& to) {
    if (count == 0 || datagram_size == 0) return 0;
    // All but the last are full, and the last holds 1 to datagram_size bytes.
    const std::size_t full = count - 1;
    if (full > datagrams.size() / datagram_size) return 0;
    const std::size_t last = datagrams.size() - full * datagram_size;
    if (last == 0 || last > datagram_size) return 0;
    return send_checked_batch(datagrams, datagram_size, count, to);
}

}  // namespace veilcast
