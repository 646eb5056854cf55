/*
 * Checks the text parsers and the printer for IPv4 and IPv6 addresses against tables of accepted
 * and refused strings. An accepted string must give the listed family, print in one canonical
 * form, and read back from that form as an equal address. A refused string must give an empty
 * result. The last test looks at the raw bytes and at the two parsers that take a single family.
 */
#include "net/ip_address.hpp"

#include <gtest/gtest.h>

namespace veilcast {
namespace {

TEST(IpAddress, TextFormsParseAndPrint) {
    struct Case {
        const char* text;
        IpAddress::Family family;
        const char* printed;  // canonical form
    };
    using F = IpAddress::Family;
    const Case cases[] = {
        {"0.0.0.0", F::V4, "0.0.0.0"},
        {"255.255.255.255", F::V4, "255.255.255.255"},
        {"192.168.001.010", F::V4, "192.168.1.10"},
        {"::", F::V6, "::"},
        {"::1", F::V6, "::1"},
        {"1::", F::V6, "1::"},
        {"fe80::1", F::V6, "fe80::1"},
        {"FE80:0:0:0:0:0:0:1", F::V6, "fe80::1"},
        {"::ffff:1.2.3.4", F::V6, "::ffff:1.2.3.4"},
        {"::FFFF:0102:0304", F::V6, "::ffff:1.2.3.4"},
        {"::1.2.3.4", F::V6, "::102:304"},
        {"1:2:3:4:5:6:1.2.3.4", F::V6, "1:2:3:4:5:6:102:304"},
        {"2001:db8:0:0:1:0:0:1", F::V6, "2001:db8::1:0:0:1"},  // first of equal runs
        {"2001:db8:0:1:0:0:0:1", F::V6, "2001:db8:0:1::1"},    // longest run
        {"2001:0db8:0000:0000:0000:0000:0002:0001", F::V6, "2001:db8::2:1"},
        {"1:0:1:1:1:1:1:1", F::V6, "1:0:1:1:1:1:1:1"},  // a single zero group stays
        {"1:2:3:4:5:6:7:8", F::V6, "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", F::V6, "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", F::V6, "0:2:3:4:5:6:7:8"},
        {"fd12:3456:789a::abcd", F::V6, "fd12:3456:789a::abcd"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ip_address(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->family, c.family) << c.text;
        EXPECT_EQ(to_string(*parsed), c.printed) << c.text;
        // The printed form reads back as the same address.
        EXPECT_EQ(parse_ip_address(to_string(*parsed)), parsed) << c.text;
    }
}

TEST(IpAddress, BadFormsAreRefused) {
    // A dotted part may have three digits but not four, and a dotted tail must come last and takes
    // the place of two groups. A double colon must stand for at least one group: 1:2:3:4:5:6:7::
    // is accepted above, while 1:2:3:4:5:6:7::8 already has eight.
    const char* cases[] = {
        "",
        "localhost",
        "1.2.3",
        "256.1.1.1",
        "1.2.3.4.",
        "1..2.3",
        ".1.2.3",
        "1.2.3.4.5",
        "0001.2.3.4",
        " 1.2.3.4",
        "1.2.3.-4",
        "1:::2",
        ":::",
        "1::2::3",
        ":1::2",
        "1::2:",
        ":",
        "12345::",
        "g::1",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::8",
        "::ffff:1.2.3",
        "1.2.3.4::",
        "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4",
        "fe80::1%1",
        "[::1]",
        "::1 ",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_ip_address(text)) << '"' << text << '"';
}

TEST(IpAddress, BytesAndFamilyParsers) {
    const auto v4 = parse_ipv4("10.20.30.40");
    ASSERT_TRUE(v4);
    EXPECT_EQ(*v4, IpAddress::v4(10, 20, 30, 40));
    EXPECT_FALSE(parse_ipv6("10.20.30.40"));
    EXPECT_FALSE(parse_ipv4("::1"));

    const auto mapped = parse_ipv6("::ffff:10.20.30.40");
    ASSERT_TRUE(mapped);
    const std::array<std::uint8_t, 16> expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 20, 30, 40};
    EXPECT_EQ(mapped->bytes, expected);
    EXPECT_NE(*mapped, *v4);  // another family, another address

    const auto link_local = parse_ipv6("fe80::a:b0c");
    ASSERT_TRUE(link_local);
    EXPECT_EQ(link_local->bytes[0], 0xFE);
    EXPECT_EQ(link_local->bytes[1], 0x80);
    // The last two groups are 000a and 0b0c, high byte first, so bytes 12 to 15 are 00 0A 0B 0C.
    EXPECT_EQ(link_local->bytes[13], 0x0A);
    EXPECT_EQ(link_local->bytes[14], 0x0B);
    EXPECT_EQ(link_local->bytes[15], 0x0C);
}

}  // namespace
}  // namespace veilcast
