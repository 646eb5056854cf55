// SocketAddress <-> sockaddr, shared by the POSIX and Winsock sockets: both name the structures
// and fields alike and differ only in the length type. Include after the platform's socket
// headers.
#pragma once

#include <cstring>
#include <optional>

#include "net/udp.hpp"

namespace veilcast::sockaddr_convert {

// Builds the sockaddr for `address`; the length is 0 when the family does not match the socket.
template <class Length>
Length to_sockaddr(const SocketAddress& address, bool v6, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.ip.is_v6() != v6) return 0;
    if (!v6) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        std::memcpy(&in->sin_addr, address.ip.bytes.data(), 4);
        return static_cast<Length>(sizeof(sockaddr_in));
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_flowinfo = htonl(address.flow_info);
    in6->sin6_scope_id = address.scope_id;
    std::memcpy(&in6->sin6_addr, address.ip.bytes.data(), 16);
    return static_cast<Length>(sizeof(sockaddr_in6));
}

template <class Length>
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& in, Length length) {
    SocketAddress address;
    if (in.ss_family == AF_INET && length >= static_cast<Length>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&in);
        address.ip.family = IpAddress::Family::V4;
        std::memcpy(address.ip.bytes.data(), &v4->sin_addr, 4);
        address.port = ntohs(v4->sin_port);
        return address;
    }
    if (in.ss_family == AF_INET6 && length >= static_cast<Length>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&in);
        address.ip.family = IpAddress::Family::V6;
        std::memcpy(address.ip.bytes.data(), &v6->sin6_addr, 16);
        address.port = ntohs(v6->sin6_port);
        address.flow_info = ntohl(v6->sin6_flowinfo);
        address.scope_id = v6->sin6_scope_id;
        return address;
    }
    return std::nullopt;
}

}  // namespace veilcast::sockaddr_convert
