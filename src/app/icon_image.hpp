// The program's icon as image files, drawn from the idle state picture: scaled to any size, then
// written as PNG (the Linux icon theme) or as a Windows .ico holding one PNG per size. Plain
// arithmetic and bytes, so the build makes them with its own code on any machine.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace veilcast {

struct IconImage {
    std::uint32_t size = 0;              // width and height
    std::vector<std::uint32_t> pixels;   // rows from the top, 0xAARRGGBB
};

// The 32 x 32 picture at `size` pixels: each pixel the average of the source area it covers
// (colours weighted by their alpha), the nearest source pixel when it covers less than one.
IconImage scale_icon(std::span<const std::uint32_t> source32, std::uint32_t size);

// A PNG file: 8-bit RGBA, not interlaced, the image data in stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> encode_png(const IconImage& image);

// An .ico file with one PNG entry per image, in the order given.
std::vector<std::uint8_t> encode_ico(std::span<const IconImage> images);

// The checksums of the PNG format: CRC-32 (ISO 3309) and zlib's Adler-32.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace veilcast
