#include "app/icon_file.hpp"

#include <algorithm>

namespace veilcast {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

constexpr std::uint32_t kDirectorySize = 6;
constexpr std::uint32_t kEntrySize = 16;
constexpr std::uint32_t kBitmapHeaderSize = 40;

// Bytes of one image: header, colour rows, AND mask rows (1 bit per pixel, rows of 32 bits).
std::uint32_t image_size(std::uint32_t size) {
    const std::uint32_t mask_row = (size + 31) / 32 * 4;
    return kBitmapHeaderSize + size * size * 4 + mask_row * size;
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
            const std::uint64_t area = std::uint64_t{kIconSize} * kIconSize;
            const std::uint32_t alpha = static_cast<std::uint32_t>((sums[3] + area / 2) / area);
            std::uint32_t pixel = 0;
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
        for (std::uint32_t row = size; row-- > 0;) {
            for (std::uint32_t column = 0; column < size; ++column) put_u32(out, picture.pixels[std::size_t{row} * size + column]);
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

}  // namespace veilcast
