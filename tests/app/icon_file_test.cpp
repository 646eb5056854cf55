// The program's icon file: its directory, and each image read back as Windows reads it.
#include "app/icon_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace veilcast {

namespace {

std::uint32_t u16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

struct ReadImage {
    std::uint32_t size = 0;
    std::vector<std::uint32_t> pixels;  // rows from the top
};

// The images of an .ico file, checked against its directory as a reader would.
std::vector<ReadImage> read_ico(const std::vector<std::uint8_t>& file) {
    std::vector<ReadImage> images;
    EXPECT_EQ(u16(file, 0), 0u);
    EXPECT_EQ(u16(file, 2), 1u);
    const std::uint32_t count = u16(file, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t size = file[entry] == 0 ? 256 : file[entry];
        EXPECT_EQ(file[entry + 1], file[entry]);
        EXPECT_EQ(u16(file, entry + 6), 32u);
        const std::uint32_t bytes = u32(file, entry + 8);
        const std::uint32_t offset = u32(file, entry + 12);
        EXPECT_LE(std::size_t{offset} + bytes, file.size());
        if (std::size_t{offset} + bytes > file.size()) return images;
        EXPECT_EQ(u32(file, offset), 40u);
        EXPECT_EQ(u32(file, offset + 4), size);
        EXPECT_EQ(u32(file, offset + 8), 2 * size);
        EXPECT_EQ(u16(file, offset + 14), 32u);
        const std::uint32_t mask_bytes = (size + 31) / 32 * 4 * size;
        EXPECT_EQ(bytes, 40 + size * size * 4 + mask_bytes);
        ReadImage image;
        image.size = size;
        image.pixels.resize(std::size_t{size} * size);
        for (std::uint32_t row = 0; row < size; ++row) {
            const std::size_t stored = offset + 40 + std::size_t{size - 1 - row} * size * 4;  // bottom-up
            for (std::uint32_t column = 0; column < size; ++column) {
                image.pixels[std::size_t{row} * size + column] = u32(file, stored + 4 * column);
            }
        }
        for (std::size_t m = offset + 40 + std::size_t{size} * size * 4; m < offset + bytes; ++m) EXPECT_EQ(file[m], 0);
        images.push_back(std::move(image));
    }
    return images;
}

}  // namespace

TEST(IconFile, HoldsTheIdlePictureAtFourSizes) {
    const auto images = read_ico(program_icon_file());
    ASSERT_EQ(images.size(), 4u);
    EXPECT_EQ(images[0].size, 16u);
    EXPECT_EQ(images[1].size, 32u);
    EXPECT_EQ(images[2].size, 48u);
    EXPECT_EQ(images[3].size, 256u);
    const StateIconPixels idle = draw_state_icon(kStateIconColours[0]);
    // 32: the picture itself; 256: each pixel an 8 x 8 block of it.
    EXPECT_EQ(images[1].pixels, std::vector<std::uint32_t>(idle.begin(), idle.end()));
    for (std::uint32_t row = 0; row < 256; ++row) {
        for (std::uint32_t column = 0; column < 256; ++column) {
            ASSERT_EQ(images[3].pixels[row * 256 + column], idle[(row / 8) * 32 + column / 8]) << row << "," << column;
        }
    }
}

TEST(IconFile, ResamplingAveragesCoveredAreasWithoutDarkeningEdges) {
    const StateIconPixels idle = draw_state_icon(kStateIconColours[0]);
    const IconPicture small = resample_icon(idle, 16);
    const auto at = [&](std::uint32_t row, std::uint32_t column) { return small.pixels[row * 16 + column]; };
    EXPECT_EQ(at(0, 0), 0u);                    // rows 0-1: transparent
    EXPECT_EQ(at(2, 0), kIconFrameColour);      // rows 4-5, columns 0-1: all frame
    EXPECT_EQ(at(6, 5), kStateIconColours[0]);  // rows 12-13, columns 10-11: plain screen
    // Rows 2-3 of the picture: row 3 is frame, row 2 transparent: half covered, frame-coloured,
    // not darkened toward black by the transparent half.
    EXPECT_EQ(at(1, 0), (kIconFrameColour & 0x00FFFFFF) | 0x80000000u);
    // 48: one and a half source pixels per pixel; a pixel across the frame and the screen
    // (source row 4 frame, row 5 band) mixes them in proportion.
    const IconPicture large = resample_icon(idle, 48);
    EXPECT_EQ(large.pixels[0], 0u);
    EXPECT_EQ(large.pixels[5 * 48 + 0], kIconFrameColour);  // source rows 3.33-4: frame
    const std::uint32_t band = highlight_colour(kStateIconColours[0]);
    const std::uint32_t mixed = large.pixels[7 * 48 + 10];  // source rows 4.67-5.33, columns 6.67-7.33
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t frame_c = (kIconFrameColour >> (8 * c)) & 0xFF;
        const std::uint32_t band_c = (band >> (8 * c)) & 0xFF;
        const std::uint32_t got = (mixed >> (8 * c)) & 0xFF;
        EXPECT_EQ(got, (frame_c + band_c + 1) / 2) << c;  // half frame, half band
    }
    EXPECT_EQ(mixed >> 24, 0xFFu);
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

}  // namespace

TEST(IconFile, ChecksumsGiveTheirKnownAnswers) {
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398u);
    EXPECT_EQ(adler32({}), 1u);
}

TEST(IconFile, PngHasItsSignatureSizeAndValidChunks) {
    for (std::uint32_t size : {16u, 48u, 256u}) {  // 256 needs more than one stored block
        const auto png = png_file(resample_icon(draw_state_icon(kStateIconColours[0]), size));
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
            EXPECT_EQ(be32(png, at + 8 + length), crc32(std::span(png).subspan(at + 4, length + 4))) << types;
            at += 12 + length;
        }
        EXPECT_EQ(at, png.size());
        EXPECT_EQ(types, "IHDRIDATIEND");
        // Stored blocks carry the rows as they are: 1 filter byte and 4 bytes a pixel.
        const std::size_t raw = static_cast<std::size_t>(size) * (size * 4 + 1);
        const std::size_t blocks = (raw + 65534) / 65535;
        EXPECT_EQ(be32(png, 33), 2 + blocks * 5 + raw + 4);
    }
}

}  // namespace veilcast
