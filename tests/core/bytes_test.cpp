/*
 * Writes integers in both byte orders, reads them back, and checks that reads past the end are
 * refused and that a buffer can be wiped.
 */
#include "core/bytes.hpp"

#include <gtest/gtest.h>

namespace veilcast {

TEST(Bytes, WriterAndReaderAgreeOnByteOrder) {
    Bytes out;
    ByteWriter writer(out);
    writer.u8(0x01);
    writer.u16le(0x0302);
    writer.u32le(0x07060504);
    writer.u64le(0x0F0E0D0C0B0A0908ull);
    writer.u32be(0x10111213);
    // The bytes run from 0x01 to 0x13 in steps of one, so a wrong byte order in one writer call
    // breaks the run at that field.
    const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                            0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(load_u32be(out.data() + 15), 0x10111213u);
    EXPECT_EQ(load_u64be(expected.data()), 0x0102030405060708ull);

    ByteReader reader(out);
    EXPECT_EQ(reader.u8(), 0x01);
    EXPECT_EQ(reader.u16le(), 0x0302);
    EXPECT_EQ(reader.u32le(), 0x07060504u);
    EXPECT_EQ(reader.u64le(), 0x0F0E0D0C0B0A0908ull);
    // 1 + 2 + 4 + 8 = 15 of the 19 bytes are consumed, which leaves the big-endian word.
    EXPECT_EQ(reader.remaining(), 4u);
}

TEST(Bytes, ReaderRefusesToOverrun) {
    const Bytes data = {1, 2, 3};
    ByteReader reader(data);
    EXPECT_FALSE(reader.u32le());
    EXPECT_EQ(reader.position(), 0u);  // a refused read consumes nothing
    EXPECT_FALSE(reader.bytes(4));
    const auto two = reader.array<2>();
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[1], 2);
    // One byte is left, so a two-byte read is refused and u8 still finds the 3.
    EXPECT_FALSE(reader.u16le());
    EXPECT_EQ(reader.u8(), 3);
    EXPECT_FALSE(reader.u8());
}

TEST(Bytes, SecureZeroClears) {
    std::uint8_t secret[5] = {9, 9, 9, 9, 9};
    secure_zero(secret, sizeof secret);
    for (auto b : secret) EXPECT_EQ(b, 0);
}

}  // namespace veilcast
