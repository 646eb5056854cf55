// Where the receive loop's clear answers go: the socket in production, a recorder in tests.
#pragma once

#include "core/bytes.hpp"
#include "net/udp.hpp"

namespace veilcast {

class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // Send errors are ignored by every caller: nothing arriving is answered with an error.
    virtual void send_to(ByteView datagram, const SocketAddress& to) = 0;
};

class SocketSink final : public DatagramSink {
public:
    explicit SocketSink(UdpSocket& socket) : socket_(socket) {}
    void send_to(ByteView datagram, const SocketAddress& to) override { (void)socket_.send_to(datagram, to); }

private:
    UdpSocket& socket_;
};

}  // namespace veilcast
