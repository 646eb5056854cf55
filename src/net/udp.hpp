// One UDP socket over POSIX sockets or Winsock, and socket addresses as values.
// The host binds one socket per session; the test client binds one per run. A run of
// datagrams of one size can leave in one call (UDP segmentation offload on Linux).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "net/ip_address.hpp"

namespace veilcast {

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;  // IPv6 only
    std::uint32_t scope_id = 0;   // IPv6 only
    // Address, port and, for IPv6, flow information and scope.
    bool operator==(const SocketAddress&) const = default;
};

// "192.168.1.20:47800" or "[fe80::1]:47800".
std::string to_string(const SocketAddress& address);

// An IP:PORT literal as typed on the command line ("10.0.0.2:47800", "[::1]:47800");
// "invalid socket address syntax" otherwise.
Result<SocketAddress> parse_socket_address(std::string_view text);

class UdpSocket {
public:
    // Binds `local` (port 0 picks a free port), sets 8 MiB send and receive buffers (a smaller
    // grant is accepted) and a 100 ms receive time-out. An IPv6 socket carries IPv6 only (IPv4
    // peers would appear as mapped addresses, which the host refuses anyway): bind 0.0.0.0 for
    // IPv4. Errors are the system's, prefixed with the failing call ("bind: ...").
    static Result<UdpSocket> bind(const SocketAddress& local);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    ~UdpSocket();

    Result<SocketAddress> local_address() const;
    Status set_receive_timeout_ms(std::uint32_t milliseconds);
    // SO_BROADCAST on (the test client may address a broadcast address).
    Status allow_broadcast();

    // Sends one datagram; false on any error, including an address of the other family
    // (callers of the stream ignore send errors). Safe to call while another thread receives.
    bool send_to(ByteView datagram, const SocketAddress& to);

    // Sends `count` datagrams laid end to end in `datagrams`: each `datagram_size` bytes, the
    // last one possibly shorter (1 to `datagram_size` bytes), in that order. Returns how many
    // were sent; a failed datagram is dropped and the next ones are still tried, as with as
    // many send_to calls. 0 when the layout does not match `count` and `datagram_size` or the
    // address is of the other family. On Linux one sendmsg with UDP_SEGMENT when the kernel
    // and the route take it, otherwise sendmmsg; elsewhere one sendto per datagram.
    std::size_t send_batch(ByteView datagrams, std::size_t datagram_size, std::size_t count, const SocketAddress& to);

    struct Received {
        std::size_t length = 0;
        SocketAddress from;
    };
    // Waits up to the receive time-out for one datagram. Nothing on a time-out, an error (an
    // ICMP port-unreachable report included), or a datagram larger than `buffer` (dropped whole,
    // never truncated into a false message).
    std::optional<Received> receive(MutableByteView buffer);

    // The platform handle (SOCKET on Windows, a descriptor elsewhere), for QoS.
    std::uintptr_t native_handle() const { return handle_; }

    bool is_v6() const { return v6_; }

private:
    static constexpr std::uintptr_t kInvalidHandle = ~std::uintptr_t{0};  // -1 and INVALID_SOCKET
    explicit UdpSocket(std::uintptr_t handle, bool v6) : handle_(handle), v6_(v6) {}
    void close();
    // send_batch once the layout is checked (count ≥ 1, the last datagram 1..datagram_size).
    std::size_t send_checked_batch(ByteView datagrams, std::size_t datagram_size, std::size_t count,
                                   const SocketAddress& to);
    std::uintptr_t handle_ = kInvalidHandle;
    bool v6_ = false;
    // Whether a batch may go as one segmented send: probed at bind, cleared for good the first
    // time the kernel or the route refuses one.
    std::atomic<bool> segmentation_{false};
};

}  // namespace veilcast
