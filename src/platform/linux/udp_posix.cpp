// The UDP socket over POSIX sockets; batches go out as one segmented send (UDP GSO) or through
// sendmmsg.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/platform_error.hpp"
#include "net/udp.hpp"
#include "platform/common/sockaddr_convert.hpp"

namespace veilcast {

namespace {

constexpr int kBufferBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kReceiveTimeoutMs = 100;

// The kernel's limits on one segmented send: UDP_MAX_SEGMENTS segments, and the whole run within
// one IPv4 datagram's payload (the smaller of the two families').
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65535 - 20 - 8;
// Messages handed to one sendmmsg call.
constexpr std::size_t kMessagesPerCall = 64;

int fd_of(std::uintptr_t handle) { return static_cast<int>(static_cast<std::intptr_t>(handle)); }

socklen_t to_sockaddr(const SocketAddress& address, bool v6, sockaddr_storage& out) {
    return sockaddr_convert::to_sockaddr<socklen_t>(address, v6, out);
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& in, socklen_t length) {
    return sockaddr_convert::from_sockaddr(in, length);
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
    const bool v6 = local.ip.is_v6();
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return make_error(errno_text("socket", errno));
    UdpSocket socket(static_cast<std::uintptr_t>(fd), v6);
    // Kernels before 4.18 know no UDP_SEGMENT and would ignore the control message, sending the
    // whole run as one large datagram: batches are segmented only where the option exists.
    int segment = 0;
    socklen_t segment_length = sizeof segment;
    socket.segmentation_.store(::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, &segment_length) == 0,
                               std::memory_order_relaxed);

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

std::size_t UdpSocket::send_checked_batch(ByteView datagrams, std::size_t datagram_size, std::size_t count,
                                          const SocketAddress& to) {
    if (count == 1) return send_to(datagrams, to) ? 1 : 0;
    sockaddr_storage address;
    const socklen_t length = to_sockaddr(to, v6_, address);
    if (length == 0) return 0;
    const int fd = fd_of(handle_);

    if (count <= kMaxSegments && datagrams.size() <= kMaxSegmentedBytes &&
        segmentation_.load(std::memory_order_relaxed)) {
        iovec vector{const_cast<std::uint8_t*>(datagrams.data()), datagrams.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = length;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(datagram_size);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        const ssize_t sent = ::sendmsg(fd, &message, 0);
        if (sent == static_cast<ssize_t>(datagrams.size())) return count;
        // EIO: no checksum offload on the route's device; EINVAL: a segment larger than the
        // route's MTU allows, or checksums turned off. Either holds for the socket's later
        // batches too, which go through sendmmsg from now on. Any other error lost the run.
        if (sent >= 0 || (errno != EIO && errno != EINVAL)) return 0;
        segmentation_.store(false, std::memory_order_relaxed);
    }

    // One message per datagram. sendmmsg stops at the first failing message and reports how
    // many went before it: that one is dropped, as a failed sendto would be, and the rest are
    // tried in a further call.
    std::size_t sent = 0;
    std::size_t next = 0;
    while (next < count) {
        const std::size_t messages_count = std::min(count - next, kMessagesPerCall);
        mmsghdr messages[kMessagesPerCall];
        iovec vectors[kMessagesPerCall];
        for (std::size_t i = 0; i < messages_count; ++i) {
            const std::size_t offset = (next + i) * datagram_size;
            vectors[i].iov_base = const_cast<std::uint8_t*>(datagrams.data() + offset);
            vectors[i].iov_len = std::min(datagram_size, datagrams.size() - offset);
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &address;
            messages[i].msg_hdr.msg_namelen = length;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int result = ::sendmmsg(fd, messages, static_cast<unsigned>(messages_count), 0);
        const std::size_t went = result > 0 ? static_cast<std::size_t>(result) : 0;
        sent += went;
        next += went;
        if (went < messages_count) ++next;  // the failing one
    }
    return sent;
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
