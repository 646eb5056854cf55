/*
 * Fixes the output of format for widths, precisions, number bases, special values, literal braces
 * and missing arguments.
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veilcast {

TEST(Format, FieldsOfTheTexts) {
    EXPECT_EQ(format("a{}b{}c", 1, "x"), "a1bxc");
    EXPECT_EQ(format("{:03}", 7), "007");
    EXPECT_EQ(format("{:06}", 42u), "000042");
    // The sign counts towards the width: "-3" already fills two places, while width 4 puts two
    // zeros between sign and digit.
    EXPECT_EQ(format("{:02}", -3), "-3");
    EXPECT_EQ(format("{:04}", -3), "-003");
    EXPECT_EQ(format("{:.1}", 2.26), "2.3");
    EXPECT_EQ(format("{:.2}", 1.0 / 3.0), "0.33");
    EXPECT_EQ(format("{:04X}", 0xBEEFu), "BEEF");
    EXPECT_EQ(format("{:04X}", 0x1Fu), "001F");
    EXPECT_EQ(format("{:02x}", 10), "0a");
    EXPECT_EQ(format("{:04o}", 0755u), "0755");
    EXPECT_EQ(format("{:08X}", static_cast<std::uint32_t>(0x80070005u)), "80070005");
    // A width without a leading zero pads with spaces on the left, for text too.
    EXPECT_EQ(format("{:5}|", "ab"), "   ab|");
    EXPECT_EQ(format("{}", std::nan("")), "NaN");
    EXPECT_EQ(format("{}", true), "true");
    EXPECT_EQ(format("{}", std::uint64_t{18446744073709551615ull}), "18446744073709551615");
}

TEST(Format, BracesAndMissingArguments) {
    EXPECT_EQ(format("{{}} {}", 1), "{} 1");
    // A field without an argument becomes empty text, and an unclosed brace is copied as it
    // stands.
    EXPECT_EQ(format("{} {}", 1), "1 ");
    EXPECT_EQ(format("open {", 1), "open {");
}

}  // namespace veilcast
