/*
 * Checks the checksums, scaling and PNG and ICO encoders behind the icons by reading the encoded
 * bytes directly, with no image library. The checksums are pinned to known answers first, because
 * the PNG test then uses crc32 to verify each chunk. The ICO test in turn compares the embedded
 * images with what encode_png gives for the same input. PNG fields are big-endian and ICO fields
 * little-endian, hence the two readers be32 and le32.
 */
#include "app/icon_image.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "app/state_icon.hpp"

namespace veilcast {

namespace {

// The span only borrows the characters, so the text must outlive it; the string literals passed
// here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Each shifted byte is widened first: a byte promoted to int and shifted by 24 would reach the
    // sign bit from 0x80 up.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

}  // namespace

TEST(IconImage, ChecksumsGiveTheirKnownAnswers) {
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398u);
    // Adler-32 starts its low sum at 1 and its high sum at 0, so no input gives 1.
    EXPECT_EQ(adler32({}), 1u);
}

TEST(IconImage, ScalingAveragesDownAndRepeatsUp) {
    StateIconPixels source{};
    source[0] = 0xFF204060;           // top left: one opaque pixel beside three transparent ones
    source[2] = source[3] = 0xFF000000;
    source[32 + 2] = source[32 + 3] = 0xFFFFFFFF;
    const IconImage half = scale_icon(source, 16);
    ASSERT_EQ(half.pixels.size(), 256u);
    // 255 / 4 is 63.75, rounded to 0x40. The colour is weighted by alpha: a plain average with the
    // transparent pixels would darken it to 0x081018.
    EXPECT_EQ(half.pixels[0], 0x40204060u);  // a quarter of the alpha, the opaque pixel's colour
    EXPECT_EQ(half.pixels[1], 0xFF808080u);  // two black and two white
    const IconImage large = scale_icon(source, 256);
    // 256 / 32 = 8, so each source pixel fills an 8 by 8 block; column 8 already belongs to the
    // transparent source[1].
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(large.pixels[y * 256 + x], 0xFF204060u);
    }
    EXPECT_EQ(large.pixels[8], 0u);
    EXPECT_EQ(scale_icon(source, 32).pixels, std::vector<std::uint32_t>(source.begin(), source.end()));
}

TEST(IconImage, PngHasItsSignatureSizeAndValidChunks) {
    for (std::uint32_t size : {16u, 48u, 256u}) {  // 256 needs more than one stored block
        const auto png = encode_png(scale_icon(draw_state_icon(kStateIconColours[0]), size));
        ASSERT_GT(png.size(), 8u + 25u + 12u + 12u);
        EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
                  (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
        EXPECT_EQ(be32(png, 16), size);  // IHDR width and height
        EXPECT_EQ(be32(png, 20), size);
        std::size_t at = 8;
        std::string types;
        while (at + 12 <= png.size()) {
            const std::uint32_t length = be32(png, at);
            ASSERT_LE(at + 12 + length, png.size());
            types.append(reinterpret_cast<const char*>(&png[at + 4]), 4);
            // The CRC covers the type and the data but not the length field, so it starts at at +
            // 4 and spans length + 4 bytes.
            EXPECT_EQ(be32(png, at + 8 + length), crc32(std::span(png).subspan(at + 4, length + 4))) << types;
            at += 12 + length;
        }
        EXPECT_EQ(at, png.size());
        EXPECT_EQ(types, "IHDRIDATIEND");
        // Stored blocks carry the rows as they are: 1 filter byte and 4 bytes a pixel.
        const std::size_t raw = static_cast<std::size_t>(size) * (size * 4 + 1);
        // A stored block holds at most 65535 bytes. For size 256, raw is 256 * 1025 = 262400,
        // which rounds up to 5 blocks.
        const std::size_t blocks = (raw + 65534) / 65535;
        // IDAT's length sits at 8 + 25 = 33. It counts 2 bytes of zlib header, 5 per block header
        // and 4 of Adler-32: 1051 for size 16.
        EXPECT_EQ(be32(png, 33), 2 + blocks * 5 + raw + 4);
    }
}

TEST(IconImage, IcoListsEachSizeWithItsPng) {
    const StateIconPixels idle = draw_state_icon(kStateIconColours[0]);
    const std::vector<IconImage> images = {scale_icon(idle, 16), scale_icon(idle, 32), scale_icon(idle, 256)};
    const auto ico = encode_ico(images);
    ASSERT_GE(ico.size(), 6u + 3 * 16);
    EXPECT_EQ(ico[2] | (ico[3] << 8), 1);  // an icon
    EXPECT_EQ(ico[4] | (ico[5] << 8), 3);
    const std::uint8_t widths[] = {16, 32, 0};  // 0 stands for 256
    std::size_t expected_offset = 6 + 3 * 16;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t entry = 6 + 16 * i;
        EXPECT_EQ(ico[entry], widths[i]);
        EXPECT_EQ(ico[entry + 1], widths[i]);
        const auto png = encode_png(images[i]);
        EXPECT_EQ(le32(ico, entry + 8), png.size());
        EXPECT_EQ(le32(ico, entry + 12), expected_offset);
        EXPECT_TRUE(std::equal(png.begin(), png.end(), ico.begin() + static_cast<std::ptrdiff_t>(expected_offset)));
        expected_offset += png.size();
    }
    EXPECT_EQ(expected_offset, ico.size());
}

}  // namespace veilcast
