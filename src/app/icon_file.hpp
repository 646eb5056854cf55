// The program's icon files drawn from the idle state picture: the 32 x 32 picture itself, and the
// same picture resampled to other sizes (area averaging with premultiplied alpha, so that
// transparent pixels do not darken the edges), as a Windows .ico or as PNG files (the Linux icon
// theme). Made at build time by the icon tool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/state_icon.hpp"

namespace veilcast {

// A square picture, rows from the top, 0xAARRGGBB.
struct IconPicture {
    std::uint32_t size = 0;
    std::vector<std::uint32_t> pixels;
};

// The 32 x 32 picture resampled to `size` x `size` (size > 0): each output pixel averages the
// source area it covers.
IconPicture resample_icon(const StateIconPixels& picture, std::uint32_t size);

// An .ico file holding one 32-bit image per picture, in the given order: each a device-
// independent bitmap (bottom-up rows of B G R A, then an all-zero AND mask), sizes up to 256.
std::vector<std::uint8_t> ico_file(std::span<const IconPicture> pictures);

// The program's icon: the idle (neutral) picture at 16, 32, 48 and 256 pixels.
std::vector<std::uint8_t> program_icon_file();

// A PNG file of the picture: 8-bit RGBA, not interlaced, the image data in stored (uncompressed)
// deflate blocks, so no compression library is needed.
std::vector<std::uint8_t> png_file(const IconPicture& picture);

// The checksums of the PNG format: CRC-32 (ISO 3309) and zlib's Adler-32.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace veilcast
