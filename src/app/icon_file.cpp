/*
 * Turns the 32 x 32 state picture into icon files built byte by byte in memory. resample_icon
 * makes an IconPicture of the wanted size, which then goes either to ico_file, as an uncompressed
 * bitmap among others, or to png_file, as a single image. Pixels stay 0xAARRGGBB with straight
 * alpha between the steps; premultiplied colour exists only inside the averaging. Both writers
 * index size * size pixels without checking, so a hand-made IconPicture must hold that many.
 */
#include "app/icon_file.hpp"

#include <algorithm>
#include <array>

namespace veilcast {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low half first, so the bytes come out little-endian as .ico needs; the PNG parts use put_be32
// instead.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

constexpr std::uint32_t kDirectorySize = 6;
constexpr std::uint32_t kEntrySize = 16;
constexpr std::uint32_t kBitmapHeaderSize = 40;

// Bytes of one image: header, colour rows, AND mask rows (1 bit per pixel, rows of 32 bits).
std::uint32_t image_size(std::uint32_t size) {
    // Mask rows are padded to whole 32-bit words: 16 pixels take 4 bytes, 48 take (48 + 31) / 32 *
    // 4 = 8. Size 16 gives 40 + 1024 + 64 = 1128 bytes. ico_file relies on this matching exactly
    // what it writes.
    const std::uint32_t mask_row = (size + 31) / 32 * 4;
    return kBitmapHeaderSize + size * size * 4 + mask_row * size;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because the chunk's CRC covers the type and the data but
    // not the length. Copying type + 4 leaves out the literal's terminating zero.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(std::span(out).subspan(start)));
}

}  // namespace

IconPicture resample_icon(const StateIconPixels& picture, std::uint32_t size) {
    IconPicture out;
    out.size = size;
    out.pixels.resize(std::size_t{size} * size);
    // In units of 1/size of a source pixel, output pixel i covers [i*32, (i+1)*32) and source
    // pixel j covers [j*size, (j+1)*size): the overlaps weigh the sources exactly.
    for (std::uint32_t row = 0; row < size; ++row) {
        for (std::uint32_t column = 0; column < size; ++column) {
            std::uint64_t sums[4] = {};  // premultiplied blue, green, red, and alpha
            const std::uint32_t top = row * kIconSize, bottom = top + kIconSize;
            const std::uint32_t left = column * kIconSize, right = left + kIconSize;
            // Starts at the source row holding the top edge and stops at the first one past the
            // bottom. For size 48 and output row 1, the span [32, 64) meets source rows 0 and 1
            // with a height of 16 each. As bottom is at most 32 * size, y stays below 32.
            for (std::uint32_t y = top / size; y * size < bottom; ++y) {
                const std::uint32_t height = std::min(bottom, (y + 1) * size) - std::max(top, y * size);
                for (std::uint32_t x = left / size; x * size < right; ++x) {
                    const std::uint32_t width = std::min(right, (x + 1) * size) - std::max(left, x * size);
                    const std::uint32_t pixel = picture[y * kIconSize + x];
                    const std::uint64_t weight = std::uint64_t{width} * height;
                    const std::uint32_t alpha = pixel >> 24;
                    for (int c = 0; c < 3; ++c) sums[c] += weight * alpha * ((pixel >> (8 * c)) & 0xFF);
                    sums[3] += weight * alpha;
                }
            }
            // The weights of one output pixel always add up to 32 * 32 = 1024, whatever the size.
            // One opaque source pixel among four at size 16 gives 256 * 255 = 65280, rounded to
            // alpha 64.
            const std::uint64_t area = std::uint64_t{kIconSize} * kIconSize;
            const std::uint32_t alpha = static_cast<std::uint32_t>((sums[3] + area / 2) / area);
            std::uint32_t pixel = 0;
            // The first test keeps the division below from dividing by zero; the second leaves a
            // pixel whose alpha rounds to 0 entirely zero, with no leftover colour.
            if (sums[3] > 0 && alpha > 0) {
                pixel = alpha << 24;
                for (int c = 0; c < 3; ++c) {
                    // Back from premultiplied: the colour of the covered opaque part.
                    const auto value = static_cast<std::uint32_t>((sums[c] + sums[3] / 2) / sums[3]);
                    pixel |= std::min<std::uint32_t>(value, 255) << (8 * c);
                }
            }
            out.pixels[std::size_t{row} * size + column] = pixel;
        }
    }
    return out;
}

std::vector<std::uint8_t> ico_file(std::span<const IconPicture> pictures) {
    std::vector<std::uint8_t> out;
    put_u16(out, 0);  // reserved
    put_u16(out, 1);  // icon
    put_u16(out, static_cast<std::uint32_t>(pictures.size()));
    // Image data starts after the directory and all entries: four pictures give 6 + 4 * 16 = 70.
    // Each entry then advances the offset by its image's size, so the second loop must write the
    // images in the same order.
    std::uint32_t offset = kDirectorySize + kEntrySize * static_cast<std::uint32_t>(pictures.size());
    for (const IconPicture& picture : pictures) {
        const std::uint32_t side = picture.size >= 256 ? 0 : picture.size;  // 0 stands for 256
        out.push_back(static_cast<std::uint8_t>(side));
        out.push_back(static_cast<std::uint8_t>(side));
        out.push_back(0);  // no palette
        out.push_back(0);
        put_u16(out, 1);   // planes
        put_u16(out, 32);  // bits per pixel
        put_u32(out, image_size(picture.size));
        put_u32(out, offset);
        offset += image_size(picture.size);
    }
    for (const IconPicture& picture : pictures) {
        const std::uint32_t size = picture.size;
        put_u32(out, kBitmapHeaderSize);
        put_u32(out, size);
        put_u32(out, size * 2);  // colour rows and mask rows
        put_u16(out, 1);
        put_u16(out, 32);
        put_u32(out, 0);  // BI_RGB
        put_u32(out, size * size * 4);
        for (int i = 0; i < 4; ++i) put_u32(out, 0);  // resolution and palette counts
        // Bitmap rows go bottom-up; the test before the decrement lets the unsigned counter handle
        // row 0 without wrapping. Written little-endian, 0xAARRGGBB lands as B, G, R, A.
        for (std::uint32_t row = size; row-- > 0;) {
            for (std::uint32_t column = 0; column < size; ++column)
                put_u32(out, picture.pixels[std::size_t{row} * size + column]);
        }
        // The alpha channel carries the shape: the mask is all zero.
        out.insert(out.end(), std::size_t{(size + 31) / 32 * 4} * size, 0);
    }
    return out;
}

std::vector<std::uint8_t> program_icon_file() {
    const StateIconPixels idle = draw_state_icon(kStateIconColours[0]);
    std::vector<IconPicture> pictures;
    for (std::uint32_t size : {16u, 32u, 48u, 256u}) pictures.push_back(resample_icon(idle, size));
    return ico_file(pictures);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // Built once, on the first call. Each entry is the remainder of one byte value after eight
    // shifts of the reflected polynomial, so the loop below takes a byte per step instead of a
    // bit.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    // The start value and this final inversion belong to the format; with empty input they cancel
    // out and the result is 0.
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : bytes) {
        // Reducing at every byte keeps both sums below 65521, so neither addition can overflow.
        // The single byte 97 gives a = 98 and b = 98, hence 0x00620062; empty input gives 1.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

std::vector<std::uint8_t> png_file(const IconPicture& image) {
    // Filter byte 0 and RGBA for each row.
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(image.size) * (image.size * 4 + 1));
    for (std::uint32_t y = 0; y < image.size; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < image.size; ++x) {
            const std::uint32_t p = image.pixels[static_cast<std::size_t>(y) * image.size + x];
            raw.push_back(static_cast<std::uint8_t>(p >> 16));
            raw.push_back(static_cast<std::uint8_t>(p >> 8));
            raw.push_back(static_cast<std::uint8_t>(p));
            raw.push_back(static_cast<std::uint8_t>(p >> 24));
        }
    }
    // zlib stream: header (deflate, 32 KiB window, no preset dictionary), stored blocks of at
    // most 65535 bytes, Adler-32 of the raw bytes.
    std::vector<std::uint8_t> zlib = {0x78, 0x01};
    // A 256-pixel picture has 256 * 1025 = 262400 raw bytes, so four full blocks and a last one of
    // 260. The test for offset 0 still writes one empty final block when there are no raw bytes,
    // since a deflate stream needs a final block.
    for (std::size_t offset = 0; offset < raw.size() || offset == 0; offset += 65535) {
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + length >= raw.size();
        zlib.push_back(last ? 1 : 0);
        put_u16(zlib, static_cast<std::uint32_t>(length));
        // A stored block repeats its length as a one's complement, which decoders compare with the
        // length itself.
        put_u16(zlib, static_cast<std::uint32_t>(~length & 0xFFFF));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                    raw.begin() + static_cast<std::ptrdiff_t>(offset + length));
        if (last) break;
    }
    put_be32(zlib, adler32(raw));

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    put_be32(header, image.size);
    put_be32(header, image.size);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, filter 0, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib);
    put_chunk(png, "IEND", {});
    return png;
}

}  // namespace veilcast
