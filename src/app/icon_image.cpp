/*
 * Scales a 32 x 32 picture by averaging whole source pixels and encodes the results as PNG, alone
 * or packed into an .ico. Pixels travel as 0xAARRGGBB in an IconImage from scale_icon to
 * encode_png, and encode_ico calls encode_png for each image before it lays out the directory. PNG
 * fields are big-endian and .ico and stored-block fields little-endian, hence the two families of
 * put helpers. The functions share no state beyond the constant CRC table.
 */
#include "app/icon_image.hpp"

#include <algorithm>
#include <array>

namespace veilcast {

namespace {

constexpr std::uint32_t kSourceSize = 32;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_le16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_le16(out, value & 0xFFFF);
    put_le16(out, value >> 16);
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC below starts here, at the type, and leaves out the length just written. An empty
    // chunk such as IEND still gets a CRC over its four type letters.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(std::span(out).subspan(start)));
}

// The source range [first, last) that target pixel `index` of `size` covers.
std::pair<std::uint32_t, std::uint32_t> covered(std::uint32_t index, std::uint32_t size) {
    // Both ends round down to whole source pixels. At size 16, index 3 covers [6, 8). At size 24
    // the ranges are uneven: [0, 1), [1, 2), then [2, 4).
    const std::uint32_t first = index * kSourceSize / size;
    // When enlarging, both ends can round to the same pixel; the max keeps at least one, so the
    // averages never divide by a zero count. At size 48, indexes 0 and 1 both give [0, 1). For an
    // index below size, last stays within 32.
    const std::uint32_t last = std::max(first + 1, (index + 1) * kSourceSize / size);
    return {first, last};
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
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
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : bytes) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// source32 must hold at least 32 * 32 pixels in rows; its length is not checked. A size of 0 gives
// an empty image, as the loops never reach the division in covered().
IconImage scale_icon(std::span<const std::uint32_t> source32, std::uint32_t size) {
    IconImage image{size, std::vector<std::uint32_t>(static_cast<std::size_t>(size) * size)};
    for (std::uint32_t y = 0; y < size; ++y) {
        const auto [y0, y1] = covered(y, size);
        for (std::uint32_t x = 0; x < size; ++x) {
            const auto [x0, x1] = covered(x, size);
            std::uint64_t alpha = 0;
            std::array<std::uint64_t, 3> colour{};
            for (std::uint32_t sy = y0; sy < y1; ++sy) {
                for (std::uint32_t sx = x0; sx < x1; ++sx) {
                    const std::uint32_t p = source32[sy * kSourceSize + sx];
                    const std::uint32_t a = p >> 24;
                    alpha += a;
                    // Colour is weighted by alpha, so a transparent pixel adds nothing to it. One
                    // opaque white pixel and three transparent ones give alpha (255 + 2) / 4 = 64
                    // and colour 255 in each channel: 0x40FFFFFF.
                    for (int c = 0; c < 3; ++c) colour[c] += ((p >> (16 - 8 * c)) & 0xFF) * a;
                }
            }
            const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
            std::uint32_t out = 0;
            // Colours are divided by the alpha sum, which is 0 for a fully transparent area; such
            // a pixel stays 0.
            if (alpha > 0) {
                out = static_cast<std::uint32_t>((alpha + count / 2) / count) << 24;
                for (int c = 0; c < 3; ++c) {
                    out |= static_cast<std::uint32_t>((colour[c] + alpha / 2) / alpha) << (16 - 8 * c);
                }
            }
            image.pixels[static_cast<std::size_t>(y) * size + x] = out;
        }
    }
    return image;
}

std::vector<std::uint8_t> encode_png(const IconImage& image) {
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
    // Blocks are cut at 65535 bytes because the length field has 16 bits. The loop normally leaves
    // through the break on the final block, which alone carries the flag byte 1.
    for (std::size_t offset = 0; offset < raw.size() || offset == 0; offset += 65535) {
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + length >= raw.size();
        zlib.push_back(last ? 1 : 0);
        put_le16(zlib, static_cast<std::uint32_t>(length));
        put_le16(zlib, static_cast<std::uint32_t>(~length & 0xFFFF));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                    raw.begin() + static_cast<std::ptrdiff_t>(offset + length));
        if (last) break;
    }
    // The checksum covers the raw rows with their filter bytes, not the block headers around them.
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

std::vector<std::uint8_t> encode_ico(std::span<const IconImage> images) {
    // Encoded first because each directory entry states its image's byte length and offset before
    // any image data appears.
    std::vector<std::vector<std::uint8_t>> pngs;
    for (const IconImage& image : images) pngs.push_back(encode_png(image));
    std::vector<std::uint8_t> ico;
    put_le16(ico, 0);  // reserved
    put_le16(ico, 1);  // icon
    put_le16(ico, static_cast<std::uint32_t>(images.size()));
    // One image of size 32 starts at 6 + 16 = 22. Its PNG takes 4196 bytes: 4128 raw bytes plus
    // the block, zlib and chunk framing. A second image would move both starts on by 16.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::uint32_t size = images[i].size;
        ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
        ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        ico.push_back(0);  // no palette
        ico.push_back(0);
        put_le16(ico, 1);   // planes
        put_le16(ico, 32);  // bits per pixel
        put_le32(ico, static_cast<std::uint32_t>(pngs[i].size()));
        put_le32(ico, offset);
        offset += static_cast<std::uint32_t>(pngs[i].size());
    }
    // Same order as the entries above, with nothing between the images, or the recorded offsets
    // would point into the wrong data.
    for (const auto& png : pngs) ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

}  // namespace veilcast
