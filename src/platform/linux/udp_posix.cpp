// The UDP socket over POSIX sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform_error.hpp"
#include "net/udp.hpp"

namespace veilcast {

namespace {

constexpr int kBufferBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kReceiveTimeoutMs = 100;

int fd_of(std::uintptr_t handle) { return static_cast<int>(static_cast<std::intptr_t>(handle)); }

// Builds the sockaddr for `address`; the length is 0 when the family does not match the socket.
socklen_t to_sockaddr(const SocketAddress& address, bool v6, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.ip.is_v6() != v6) return 0;
    if (!v6) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        std::memcpy(&in->sin_addr, address.ip.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_flowinfo = htonl(address.flow_info);
    in6->sin6_scope_id = address.scope_id;
    std::memcpy(&in6->sin6_addr, address.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& in, socklen_t length) {
    SocketAddress address;
    if (in.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&in);
        address.ip.family = IpAddress::Family::V4;
        std::memcpy(address.ip.bytes.data(), &v4->sin_addr, 4);
        address.port = ntohs(v4->sin_port);
        return address;
    }
    if (in.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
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

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
    const bool v6 = local.ip.is_v6();
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return make_error(errno_text("socket", errno));
    UdpSocket socket(static_cast<std::uintptr_t>(fd), v6);

    if (v6) {
        // Linux defaults to dual-stack; IPv6 only, as on Windows.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // The kernel caps these at net.core.[rw]mem_max; a smaller grant is fine.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);

    sockaddr_storage address;
    const socklen_t length = to_sockaddr(local, v6, address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return make_error(errno_text("bind", errno));
    }
    if (auto timeout = socket.set_receive_timeout_ms(kReceiveTimeoutMs); !timeout) {
        return std::move(timeout).take_error();
    }
    return socket;
}

void UdpSocket::close() {
    if (handle_ == kInvalidHandle) return;
    ::close(fd_of(handle_));
    handle_ = kInvalidHandle;
}

Result<SocketAddress> UdpSocket::local_address() const {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return make_error(errno_text("getsockname", errno));
    }
    auto converted = from_sockaddr(address, length);
    if (!converted) return make_error("getsockname: unknown address family");
    return *converted;
}

Status UdpSocket::set_receive_timeout_ms(std::uint32_t milliseconds) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return make_error(errno_text("setsockopt(SO_RCVTIMEO)", errno));
    }
    return {};
}

Status UdpSocket::allow_broadcast() {
    const int on = 1;
    if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return make_error(errno_text("setsockopt(SO_BROADCAST)", errno));
    }
    return {};
}

bool UdpSocket::send_to(ByteView datagram, const SocketAddress& to) {
    sockaddr_storage address;
    const socklen_t length = to_sockaddr(to, v6_, address);
    if (length == 0) return false;
    const ssize_t sent = ::sendto(fd_of(handle_), datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(datagram.size());
}

std::optional<UdpSocket::Received> UdpSocket::receive(MutableByteView buffer) {
    sockaddr_storage address;
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Time-outs (EAGAIN), interruptions and ICMP reports (ECONNREFUSED) all read as "nothing".
    const ssize_t received = ::recvmsg(fd_of(handle_), &message, 0);
    if (received < 0) return std::nullopt;
    // MSG_TRUNC: the datagram was larger than the buffer; the rest is gone, so drop it whole.
    if ((message.msg_flags & MSG_TRUNC) != 0) return std::nullopt;
    auto from = from_sockaddr(address, message.msg_namelen);
    if (!from) return std::nullopt;
    return Received{static_cast<std::size_t>(received), *from};
}

}  // namespace veilcast
