/*
 * Exercises UDP sockets over loopback and the text form of socket addresses. The parameterised
 * tests run once per address family: they bind sockets to ports the system picks, read those ports
 * back, and send numbered byte patterns between them so that loss, truncation or reordering shows
 * in a plain comparison. Batch tests build one contiguous buffer, send it in one call, and compare
 * what arrives with the same buffer cut into pieces. The remaining tests cover bind errors, moved
 * sockets, Windows QoS flows, and the parsing, printing and comparison of addresses.
 */
#include "net/udp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include "net/endpoint.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

// Port 0 asks the system for a free port at bind time, so tests running side by side do not
// collide; address_of() then tells which port was chosen. A fixed port is passed only where the
// address is a mere destination.
SocketAddress loopback(bool v6, std::uint16_t port = 0) {
    SocketAddress address;
    address.ip = v6 ? *parse_ipv6("::1") : IpAddress::v4(127, 0, 0, 1);
    address.port = port;
    return address;
}

// The message is built conditionally because a successful result has no error to read. EXPECT is
// used since ASSERT needs a function that returns void.
UdpSocket bound(bool v6) {
    auto socket = UdpSocket::bind(loopback(v6));
    EXPECT_TRUE(socket.ok()) << (socket.ok() ? "" : socket.error().message);
    return std::move(socket).value();
}

SocketAddress address_of(const UdpSocket& socket) {
    auto address = socket.local_address();
    EXPECT_TRUE(address.ok());
    return address.value();
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, the sequence
// repeats only after 256 bytes, and a shift by a few bytes changes every position.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// The parameter is true for IPv6 and false for IPv4, the same meaning as the v6 argument of the
// helpers above.
class UdpLoopback : public ::testing::TestWithParam<bool> {};

std::string family_name(const ::testing::TestParamInfo<bool>& family) { return family.param ? "IPv6" : "IPv4"; }

INSTANTIATE_TEST_SUITE_P(Families, UdpLoopback, ::testing::Values(false, true), family_name);

TEST_P(UdpLoopback, RoundTripReportsTheSender) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    const SocketAddress a_address = address_of(a);
    const SocketAddress b_address = address_of(b);
    EXPECT_NE(a_address.port, 0);
    // Compares the address part alone, because the requested port was 0 and the bound one is not.
    EXPECT_EQ(a_address.ip, loopback(GetParam()).ip);

    const Bytes message = pattern(300, 1);
    ASSERT_TRUE(a.send_to(message, b_address));
    std::array<std::uint8_t, 1500> buffer{};
    const auto received = b.receive(buffer);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received->length)), message);
    EXPECT_EQ(received->from, a_address);

    // And back to the address the datagram came from.
    ASSERT_TRUE(b.send_to(ByteView(message).first(10), received->from));
    // The buffer still holds the earlier 300 bytes, so the length is what shows that only the 10
    // bytes of the answer came in.
    const auto answer = a.receive(buffer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->length, 10u);
    EXPECT_EQ(answer->from, b_address);
}

TEST_P(UdpLoopback, OversizeDatagramIsDroppedWholeAndTheNextArrivesIntact) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    const SocketAddress b_address = address_of(b);
    // The three sizes straddle the 1500-byte receive buffer: one byte over, exactly full, and well
    // below. All are queued before the first receive, so a leftover tail of the first would turn
    // up in place of the second.
    const Bytes oversize = pattern(1501, 2);
    const Bytes exact = pattern(1500, 3);
    const Bytes small = pattern(100, 4);
    ASSERT_TRUE(a.send_to(oversize, b_address));
    ASSERT_TRUE(a.send_to(exact, b_address));
    ASSERT_TRUE(a.send_to(small, b_address));

    std::array<std::uint8_t, 1500> buffer{};
    EXPECT_FALSE(b.receive(buffer).has_value());  // one byte too many: dropped, not truncated
    auto received = b.receive(buffer);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received->length)), exact);
    received = b.receive(buffer);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received->length)), small);
}

TEST_P(UdpLoopback, ReceiveTimesOutWithNothing) {
    UdpSocket socket = bound(GetParam());
    std::array<std::uint8_t, 1500> buffer{};
    // A steady clock is needed here: a change of the wall clock during the wait would falsify the
    // duration.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.receive(buffer).has_value());
    const auto waited = std::chrono::steady_clock::now() - start;
    // About 100 ms; only the order of magnitude is checked.
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_P(UdpLoopback, PortUnreachableReportDoesNotDisturbReceiving) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    SocketAddress closed = address_of(bound(GetParam()));  // bound, then closed at once
    ASSERT_TRUE(a.send_to(pattern(20, 5), closed));        // draws an ICMP port unreachable
    // Sent after the datagram that draws the error, so the report can be pending on the receiving
    // socket before the real datagram is read. Windows, for one, hands such a report to the next
    // receive as a connection reset.
    ASSERT_TRUE(b.send_to(pattern(30, 6), address_of(a)));
    std::array<std::uint8_t, 1500> buffer{};
    std::optional<UdpSocket::Received> received;
    // An error report may at most cost one empty receive; the datagram must still arrive.
    for (int attempt = 0; attempt < 2 && !received; ++attempt) received = a.receive(buffer);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->length, 30u);
    EXPECT_EQ(received->from, address_of(b));
}

TEST_P(UdpLoopback, AddressOfTheOtherFamilyIsNotSent) {
    UdpSocket socket = bound(GetParam());
    // The port is nonzero, which leaves the address family as the only mismatch between socket and
    // destination.
    EXPECT_FALSE(socket.send_to(pattern(10, 7), loopback(!GetParam(), 47800)));
}

// `count` datagrams of `size` bytes end to end, the last one `last` bytes, each with its own
// pattern so that a swap or a shifted boundary shows.
Bytes batch_of(std::size_t size, std::size_t count, std::size_t last) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
        // Seeds step by 37 modulo 256: datagram 0 starts at 1, datagram 1 at 38, datagram 7 at 260
        // - 256 = 4. They repeat only after 256 datagrams, more than the largest batch here. With
        // a count of 1 the size argument is ignored and the single datagram has the last length.
        const Bytes datagram = pattern(i + 1 == count ? last : size, static_cast<std::uint8_t>(i * 37 + 1));
        bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    }
    return bytes;
}

// Every datagram until the socket stays quiet for one receive time-out.
std::vector<Bytes> receive_all(UdpSocket& socket, const SocketAddress& from) {
    std::vector<Bytes> out;
    std::array<std::uint8_t, 1500> buffer{};
    // Each call costs one full time-out at its end. An oversize datagram that is dropped also
    // yields an empty receive and would end the loop early.
    while (const auto received = socket.receive(buffer)) {
        EXPECT_EQ(received->from, from);
        out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received->length));
    }
    return out;
}

// The datagrams of a batch as they should arrive, one by one.
std::vector<Bytes> split(const Bytes& batch, std::size_t size) {
    std::vector<Bytes> out;
    // The size must not be 0, or the offset would never advance. For 8 datagrams of 1234 with a
    // last one of 567, the batch has 9205 bytes: the last offset is 8638, and min() cuts its end
    // from 9872 back to 9205.
    for (std::size_t offset = 0; offset < batch.size(); offset += size) {
        const std::size_t end = std::min(batch.size(), offset + size);
        out.emplace_back(batch.begin() + static_cast<std::ptrdiff_t>(offset),
                         batch.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

TEST_P(UdpLoopback, BatchArrivesAsSeparateDatagramsInOrder) {
    struct Case {
        std::size_t size;
        std::size_t count;
        std::size_t last;
    };
    const Case cases[] = {
        {1234, 8, 567},    // video fragments with the frame's short last one
        {1239, 5, 1239},   // parity datagrams: all full
        {1234, 2, 1},      // a last datagram of one byte
        {1400, 1, 900},    // a batch of one
        {1200, 60, 1200},  // more bytes than one segmented send may carry
        {100, 100, 37},    // more datagrams than one segmented send or one sendmmsg call
    };
    // One pair of sockets serves all cases. This works because receive_all() drains the receiver
    // until it is quiet, so no datagram of one case is left for the next.
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " × " << c.size << ", last " << c.last);
        const Bytes batch = batch_of(c.size, c.count, c.last);
        // The return value counts datagrams, not bytes.
        EXPECT_EQ(a.send_batch(batch, c.size, c.count, address_of(b)), c.count);
        EXPECT_EQ(receive_all(b, address_of(a)), split(batch, c.size));
    }
}

TEST_P(UdpLoopback, BatchWhoseLayoutDoesNotAddUpSendsNothing) {
    struct Case {
        std::size_t bytes;
        std::size_t size;
        std::size_t count;
    };
    // A layout adds up when (count - 1) × size < bytes <= count × size, which gives the last
    // datagram between 1 and size bytes. For 10 × 100 that means 901 to 1000 bytes, so 1001, 900
    // and 850 all fail; with a count of 11 the first ten use up all 1000 bytes and the last would
    // be empty.
    const Case cases[] = {
        {1000, 100, 0},   // no datagram
        {1000, 0, 10},    // no size
        {1001, 100, 10},  // the last one longer than the others
        {900, 100, 10},   // the last one empty
        {850, 100, 10},   // a datagram short
        {1000, 100, 11},
    };
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes as " << c.count << " × " << c.size);
        EXPECT_EQ(a.send_batch(pattern(c.bytes, 9), c.size, c.count, address_of(b)), 0u);
    }
    // The layout is valid this time, 3 × 100 = 300, so the refusal can only come from the address
    // family.
    EXPECT_EQ(a.send_batch(pattern(300, 9), 100, 3, loopback(!GetParam(), 47800)), 0u);
    // Checked once after all cases: a datagram that any of them had sent to this receiver would
    // still be queued.
    EXPECT_TRUE(receive_all(b, address_of(a)).empty());
}

#ifdef __linux__
// With UDP checksums off the kernel refuses segmented sends (EINVAL): the batch, and the ones
// after it, go out one message each.
TEST(UdpBatch, FallsBackToOneMessageEachWhenSegmentationIsRefused) {
    UdpSocket a = bound(false);
    UdpSocket b = bound(false);
    const int off = 1;
    ASSERT_EQ(::setsockopt(static_cast<int>(a.native_handle()), SOL_SOCKET, SO_NO_CHECK, &off, sizeof off), 0);
    // The first pass meets the refusal, the second starts with it already known. The last datagram
    // grows from 1000 to 1001 bytes, so a leftover of the first pass cannot be taken for the
    // second.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const Bytes batch = batch_of(1239, 8, 1000 + static_cast<std::size_t>(pass));
        EXPECT_EQ(a.send_batch(batch, 1239, 8, address_of(b)), 8u);
        EXPECT_EQ(receive_all(b, address_of(a)), split(batch, 1239));
    }
}
#endif

TEST(UdpSocket, BindingAPortInUseFailsWithTheSystemError) {
    UdpSocket first = bound(false);
    auto second = UdpSocket::bind(address_of(first));
    ASSERT_FALSE(second.ok());
    // rfind() with position 0 matches only at the start, so the result is 0 exactly when the
    // message begins with this prefix.
    EXPECT_EQ(second.error().message.rfind("bind: ", 0), 0u) << second.error().message;
}

TEST(UdpSocket, MovedSocketKeepsWorking) {
    UdpSocket a = bound(false);
    UdpSocket b = bound(false);
    UdpSocket moved(std::move(b));
    UdpSocket assigned = bound(false);
    // Assigns over a socket that is itself bound, after a move construction, so both kinds of move
    // are covered. The address read below is therefore the one first given to b.
    assigned = std::move(moved);
    ASSERT_TRUE(a.send_to(pattern(12, 8), address_of(assigned)));
    std::array<std::uint8_t, 1500> buffer{};
    const auto received = assigned.receive(buffer);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->length, 12u);
}

#ifdef _WIN32
TEST(UdpQos, FlowsAreOptionalAndOnlyForIPv4) {
    auto flows = create_qos_flows();
    if (!flows) {
        if (test::running_under_wine()) GTEST_SKIP() << "qWAVE: QOSCreateHandle fails under Wine";
        GTEST_SKIP() << "qWAVE: no handle on this system (service not available)";
    }
    UdpSocket socket = bound(false);
    EXPECT_FALSE(flows->add_flow(socket, loopback(true, 47800)));
    // An IPv4 flow may be granted or refused by the network; removing is safe either way.
    (void)flows->add_flow(socket, loopback(false, 47800));
    flows->remove_flow();
    // By the second call the flow is already gone, so removal must also cope with having nothing
    // to remove.
    flows->remove_flow();
}
#endif

// ---- Text forms -----------------------------------------------------------------------------

TEST(SocketAddressText, ParsesAndPrintsLiterals) {
    struct Case {
        const char* text;
        bool v6;
        std::uint16_t port;
        std::uint32_t scope;
        const char* printed;
    };
    // The printed column is the canonical form: lower-case hex, the longest run of zeros
    // shortened, a scope of 0 left out, and no leading zeros in the port.
    const Case cases[] = {
        {"10.0.0.2:47800", false, 47800, 0, "10.0.0.2:47800"},
        {"[::1]:47800", true, 47800, 0, "[::1]:47800"},
        {"0.0.0.0:0", false, 0, 0, "0.0.0.0:0"},
        {"255.255.255.255:65535", false, 65535, 0, "255.255.255.255:65535"},
        {"[FE80:0:0:0:0:0:0:1]:1", true, 1, 0, "[fe80::1]:1"},
        {"[fe80::1%3]:47800", true, 47800, 3, "[fe80::1%3]:47800"},
        {"[::ffff:10.0.0.2]:9", true, 9, 0, "[::ffff:10.0.0.2]:9"},
        {"10.0.0.2:00080", false, 80, 0, "10.0.0.2:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_socket_address(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed->ip.is_v6(), c.v6);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->scope_id, c.scope);
        EXPECT_EQ(parsed->flow_info, 0u);
        EXPECT_EQ(to_string(*parsed), c.printed);
        // Printing must lose nothing, scope included: parsing the printed text has to give back an
        // equal address.
        const auto again = parse_socket_address(to_string(*parsed));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *parsed);
    }
    const auto v4 = parse_socket_address("192.168.1.20:47800");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->ip, IpAddress::v4(192, 168, 1, 20));
}

TEST(SocketAddressText, RefusesEverythingElse) {
    // An IPv6 address needs brackets, since its last group could be read as a port, and IPv4 must
    // have none. Ports take digits alone, without sign or space, and a scope must be a number
    // rather than an interface name. Five digits with leading zeros pass in the test above, while
    // the ten-digit port here is refused although its value is in range.
    for (const char* text : {"10.0.0.2",     "10.0.0.2:",          "::1:47800",   "[::1]",
                             "[::1]:",       "10.0.0.2:65536",     "host:1",      "",
                             ":47800",       "[::1]47800",         "[::1]:x",     "10.0.0.2:+1",
                             "10.0.0.2:-1",  "10.0.0.2: 1",        "10.0.0.2:1 ", "[10.0.0.2]:1",
                             "[::1%]:1",     "[::1%eth0]:1",       "[::1:47800",  "10.0.0.256:1",
                             "10.0.0.2:1:2", "10.0.0.2:0000047800"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_socket_address(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, "invalid socket address syntax");
    }
}

TEST(SocketAddressText, EqualityCoversPortFlowAndScope) {
    SocketAddress base = *parse_socket_address("[fe80::1]:47800");
    SocketAddress other = base;
    EXPECT_EQ(base, other);
    other.port = 47801;
    EXPECT_NE(base, other);
    // Starts again from the base before each change, so that every comparison differs in a single
    // field.
    other = base;
    other.flow_info = 5;
    EXPECT_NE(base, other);
    other = base;
    other.scope_id = 2;
    EXPECT_NE(base, other);
    other = base;
    other.ip = *parse_ipv6("fe80::2");
    EXPECT_NE(base, other);
}

}  // namespace

}  // namespace veilcast
