// The UDP socket over Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstring>
#include <algorithm>

#include "platform/windows/win32_error.hpp"
#include "net/udp.hpp"
#include "platform/common/sockaddr_convert.hpp"

namespace veilcast {

namespace {

// A request only: bind ignores the result of setting it, so a socket with smaller buffers is still
// used.
constexpr int kBufferBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kReceiveTimeoutMs = 100;

// Winsock is started once per process, on first use, and stays up until the process ends.
int winsock_startup_error() {
    // The static runs its initializer once, even with several threads arriving together. A failure
    // is kept as well, so later calls report the same error without another attempt.
    static const int error = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}

SOCKET socket_of(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

int to_sockaddr(const SocketAddress& address, bool v6, sockaddr_storage& out) {
    return sockaddr_convert::to_sockaddr<int>(address, v6, out);
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& in, int length) {
    return sockaddr_convert::from_sockaddr(in, length);
}

// Reads the thread's last Winsock error, so it must be called right after the failed call, before
// another one can replace the code.
std::string wsa_error_text(std::string_view what) {
    return win32_error_text(what, static_cast<std::uint32_t>(WSAGetLastError()));
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
    if (const int error = winsock_startup_error(); error != 0) {
        return make_error(win32_error_text("WSAStartup", static_cast<std::uint32_t>(error)));
    }
    const bool v6 = local.ip.is_v6();
    const SOCKET handle = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == INVALID_SOCKET) return make_error(wsa_error_text("socket"));
    UdpSocket socket(static_cast<std::uintptr_t>(handle), v6);

    if (v6) {
        // The Windows default already, stated so both systems behave alike.
        const DWORD on = 1;
        ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    ::setsockopt(handle, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kBufferBytes), sizeof kBufferBytes);
    ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kBufferBytes), sizeof kBufferBytes);
    // Without this, an ICMP port-unreachable for an earlier send makes the next recvfrom fail
    // with WSAECONNRESET; those reports mean nothing to a connectionless server.
    BOOL report_resets = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(handle, SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr, 0, &returned, nullptr,
               nullptr);

    sockaddr_storage address;
    const int length = to_sockaddr(local, v6, address);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return make_error(wsa_error_text("bind"));
    }
    if (auto timeout = socket.set_receive_timeout_ms(kReceiveTimeoutMs); !timeout) {
        return std::move(timeout).take_error();
    }
    return socket;
}

void UdpSocket::close() {
    // Makes a second close harmless: the handle is marked invalid below, so a reused socket number
    // cannot be closed by mistake.
    if (handle_ == kInvalidHandle) return;
    ::closesocket(socket_of(handle_));
    handle_ = kInvalidHandle;
}

Result<SocketAddress> UdpSocket::local_address() const {
    sockaddr_storage address;
    // In and out: the room available before the call, the size of the address after it.
    int length = sizeof address;
    if (::getsockname(socket_of(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return make_error(wsa_error_text("getsockname"));
    }
    auto converted = from_sockaddr(address, length);
    if (!converted) return make_error("getsockname: unknown address family");
    return *converted;
}

Status UdpSocket::set_receive_timeout_ms(std::uint32_t milliseconds) {
    const DWORD timeout = milliseconds;
    if (::setsockopt(socket_of(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                     sizeof timeout) != 0) {
        return make_error(wsa_error_text("setsockopt(SO_RCVTIMEO)"));
    }
    return {};
}

Status UdpSocket::allow_broadcast() {
    const BOOL on = TRUE;
    if (::setsockopt(socket_of(handle_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
        return make_error(wsa_error_text("setsockopt(SO_BROADCAST)"));
    }
    return {};
}

bool UdpSocket::send_to(ByteView datagram, const SocketAddress& to) {
    sockaddr_storage address;
    const int length = to_sockaddr(to, v6_, address);
    if (length == 0 || datagram.size() > 65535) return false;
    const int sent =
        ::sendto(socket_of(handle_), reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()),
                 0, reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<int>(datagram.size());
}

// One sendto per datagram. Newer Windows can segment a run too (UDP_SEND_MSG_SIZE through
// WSASendMsg), but not every supported version or network driver has it; this stays simple.
std::size_t UdpSocket::send_checked_batch(ByteView datagrams, std::size_t datagram_size, std::size_t count,
                                          const SocketAddress& to) {
    sockaddr_storage address;
    const int length = to_sockaddr(to, v6_, address);
    if (length == 0 || datagram_size > 65535) return 0;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * datagram_size;
        const std::size_t size = std::min(datagram_size, datagrams.size() - offset);
        const int result = ::sendto(socket_of(handle_), reinterpret_cast<const char*>(datagrams.data() + offset),
                                    static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&address), length);
        if (result == static_cast<int>(size)) ++sent;
    }
    return sent;
}

std::optional<UdpSocket::Received> UdpSocket::receive(MutableByteView buffer) {
    sockaddr_storage address;
    int length = sizeof address;
    const int capacity = static_cast<int>(std::min<std::size_t>(buffer.size(), 65536));
    // Time-outs (WSAETIMEDOUT), a datagram larger than the buffer (WSAEMSGSIZE, its rest is
    // discarded) and any other error all read as "nothing".
    const int received = ::recvfrom(socket_of(handle_), reinterpret_cast<char*>(buffer.data()), capacity, 0,
                                    reinterpret_cast<sockaddr*>(&address), &length);
    if (received == SOCKET_ERROR || received < 0) return std::nullopt;
    auto from = from_sockaddr(address, length);
    if (!from) return std::nullopt;
    return Received{static_cast<std::size_t>(received), *from};
}

}  // namespace veilcast
