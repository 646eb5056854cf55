#include "video/cursor.hpp"

#include <algorithm>
#include <cstring>

namespace veilcast {

namespace {

constexpr std::uint8_t kOpaqueBlack[4] = {0, 0, 0, 255};
constexpr std::uint8_t kOpaqueWhite[4] = {255, 255, 255, 255};

// Eight pixels share a byte, the leftmost in the highest bit: x = 10 reads byte 1 of the row,
// shifted right by 5.
bool mask_bit(ByteView shape, std::uint64_t row_start, std::uint32_t x) {
    return (shape[row_start + x / 8] >> (7 - x % 8)) & 1;
}

// Pairs each AND row with the XOR row h rows further down, so in a shape 64 rows high row 0 goes
// with row 32. An AND bit of 0 gives an opaque pixel, black or white by the XOR bit; an AND bit of
// 1 leaves the screen alone or inverts it.
void convert_monochrome(ByteView shape, std::uint32_t pitch, PointerImage& image) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    for (std::uint32_t row = 0; row < h; ++row) {
        // Widened before multiplying, because the pitch has no upper limit of its own and a 32-bit
        // product could wrap.
        const std::uint64_t and_row = static_cast<std::uint64_t>(row) * pitch;
        const std::uint64_t xor_row = static_cast<std::uint64_t>(row + h) * pitch;
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool and_bit = mask_bit(shape, and_row, x);
            const bool xor_bit = mask_bit(shape, xor_row, x);
            const std::size_t at = static_cast<std::size_t>(row) * w + x;
            std::uint8_t* out = image.pixels.data() + at * 4;
            if (!and_bit) {
                std::memcpy(out, xor_bit ? kOpaqueWhite : kOpaqueBlack, 4);
            } else {
                std::memset(out, 0, 4);  // transparent: the screen shows through
                image.invert[at] = xor_bit ? 1 : 0;
            }
        }
    }
}

void convert_masked_color(ByteView shape, std::uint32_t pitch, PointerImage& image) {
    const std::uint32_t w = image.width;
    for (std::uint32_t row = 0; row < image.height; ++row) {
        const std::uint8_t* in = shape.data() + static_cast<std::uint64_t>(row) * pitch;
        for (std::uint32_t x = 0; x < w; ++x, in += 4) {
            const std::size_t at = static_cast<std::size_t>(row) * w + x;
            std::uint8_t* out = image.pixels.data() + at * 4;
            // The fourth byte is a mask here, not an alpha. Where it is 0 the colour replaces the
            // screen, so the alpha has to be set to 255; copied as it is, it would make the pixel
            // transparent.
            if (in[3] == 0) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 255;
            } else {
                // The mask asks for an XOR with the colour: shown as an inversion when the colour
                // is not black, and as nothing when XOR with black would leave the screen as is.
                std::memset(out, 0, 4);
                image.invert[at] = (in[0] | in[1] | in[2]) != 0 ? 1 : 0;
            }
        }
    }
}

void copy_color(ByteView shape, std::uint32_t pitch, PointerImage& image) {
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    for (std::uint32_t row = 0; row < image.height; ++row) {
        std::memcpy(image.pixels.data() + row * row_bytes, shape.data() + static_cast<std::uint64_t>(row) * pitch,
                    row_bytes);
    }
}

std::uint16_t clamp_coordinate(std::int32_t value, std::uint32_t size) {
    // A size of 0 would make the last index −1, below the lower bound, which std::clamp does not
    // allow; it is raised to 0. With a size of 32, a value of 40 becomes 31 and −3 becomes 0.
    const std::int64_t last = static_cast<std::int64_t>(size) - 1;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, std::max<std::int64_t>(last, 0)));
}

}  // namespace

std::optional<PointerImage> convert_pointer_shape(ByteView shape, const PointerShapeInfo& info) {
    const bool monochrome = info.type == static_cast<std::uint32_t>(PointerShapeType::Monochrome);
    const std::uint32_t w = info.width;
    const std::uint32_t h = monochrome ? info.height / 2 : info.height;
    if (w < 1 || w > kMaxPointerSize || h < 1 || h > kMaxPointerSize) return std::nullopt;
    // Mask rows are rounded up to whole bytes: a width of 33 needs 5.
    const std::uint64_t row_size = monochrome ? (w + 7) / 8 : static_cast<std::uint64_t>(w) * 4;
    if (info.pitch < row_size) return std::nullopt;
    // Counts both masks of a monochrome shape, whereas h is the height of the visible pointer
    // only.
    const std::uint64_t rows = monochrome ? info.height : h;
    // The last row only needs its own bytes, but the platform always hands out whole pitches.
    if (shape.size() < rows * info.pitch) return std::nullopt;

    PointerImage image;
    image.width = w;
    image.height = h;
    image.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    image.invert.assign(static_cast<std::size_t>(w) * h, 0);
    if (monochrome) {
        convert_monochrome(shape, info.pitch, image);
    } else if (info.type == static_cast<std::uint32_t>(PointerShapeType::MaskedColor)) {
        convert_masked_color(shape, info.pitch, image);
    } else {
        copy_color(shape, info.pitch, image);
    }
    return image;
}

Bytes headset_pointer_image(const PointerImage& image) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    Bytes out(count * 4, 0);
    // Buffers too short for the stated size give a fully transparent image of that size instead of
    // a read past their end.
    if (image.pixels.size() < count * 4 || image.invert.size() < count) return out;

    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* dst = out.data() + i * 4;
        // The mask is tested before the pixels, since the converters leave an inverting pixel
        // transparent and a plain copy would lose it. Other pixels only swap their blue and red
        // bytes.
        if (image.invert[i] == 1) {
            std::memcpy(dst, kOpaqueBlack, 4);
        } else {
            const std::uint8_t* src = image.pixels.data() + i * 4;
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = src[3];
        }
    }
    const auto inverts = [&](std::uint32_t x, std::uint32_t y) {
        return image.invert[static_cast<std::size_t>(y) * w + x] == 1;
    };
    // Needs the finished first pass: inverting pixels are opaque black by now, so the alpha test
    // skips them. Neighbours are looked up in the mask and not in the output, which keeps the
    // white outline one pixel wide. A beam in column 5 gets white in columns 4 and 6; diagonal
    // neighbours do not count.
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* dst = out.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            if (dst[3] != 0) continue;
            const bool beside_invert = (x > 0 && inverts(x - 1, y)) || (x + 1 < w && inverts(x + 1, y)) ||
                                       (y > 0 && inverts(x, y - 1)) || (y + 1 < h && inverts(x, y + 1));
            if (beside_invert) std::memcpy(dst, kOpaqueWhite, 4);
        }
    }
    return out;
}

PointerHotSpot headset_hot_spot(const PointerShapeInfo& info, const PointerImage& image) {
    return PointerHotSpot{clamp_coordinate(info.hot_x, image.width), clamp_coordinate(info.hot_y, image.height)};
}

bool pointer_touches_picture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             std::uint32_t picture_width, std::uint32_t picture_height) {
    // 64-bit sums: a position near the i32 limits must not wrap into the picture.
    return static_cast<std::int64_t>(x) + width >= 1 && static_cast<std::int64_t>(y) + height >= 1 &&
           static_cast<std::int64_t>(x) < picture_width && static_cast<std::int64_t>(y) < picture_height;
}

std::optional<PointerClip> clip_pointer(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t picture_width, std::uint32_t picture_height) {
    if (width == 0 || height == 0) return std::nullopt;
    if (!pointer_touches_picture(x, y, width, height, picture_width, picture_height)) return std::nullopt;
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(x) + width, picture_width);
    const std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(y) + height, picture_height);
    PointerClip clip;
    clip.picture_x = static_cast<std::uint32_t>(left);
    clip.picture_y = static_cast<std::uint32_t>(top);
    clip.image_x = static_cast<std::uint32_t>(left - x);
    clip.image_y = static_cast<std::uint32_t>(top - y);
    clip.width = static_cast<std::uint32_t>(right - left);
    clip.height = static_cast<std::uint32_t>(bottom - top);
    return clip;
}

PointerRect pointer_stream_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                std::uint32_t desktop_width, std::uint32_t desktop_height, std::uint32_t stream_width,
                                std::uint32_t stream_height) {
    const double sx = static_cast<double>(stream_width) / std::max<std::uint32_t>(desktop_width, 1);
    const double sy = static_cast<double>(stream_height) / std::max<std::uint32_t>(desktop_height, 1);
    return PointerRect{static_cast<float>(x * sx), static_cast<float>(y * sy),
                       static_cast<float>((static_cast<double>(x) + width) * sx),
                       static_cast<float>((static_cast<double>(y) + height) * sy)};
}

PointerRect pointer_clip_space_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t desktop_width, std::uint32_t desktop_height) {
    const double w = std::max<std::uint32_t>(desktop_width, 1);
    const double h = std::max<std::uint32_t>(desktop_height, 1);
    // Clip space runs from −1 to 1 with y pointing up, hence the reversed sign: on a desktop 1080
    // high, y = 0 maps to 1 and y = 270 to 0.5.
    return PointerRect{static_cast<float>(2.0 * x / w - 1.0), static_cast<float>(1.0 - 2.0 * y / h),
                       static_cast<float>(2.0 * (static_cast<double>(x) + width) / w - 1.0),
                       static_cast<float>(1.0 - 2.0 * (static_cast<double>(y) + height) / h)};
}

void draw_pointer_bgra(std::uint8_t* picture, std::uint32_t picture_width, std::uint32_t picture_height,
                       std::size_t stride, const PointerImage& image, std::int32_t x, std::int32_t y) {
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    if (image.pixels.size() < count * 4 || image.invert.size() < count) return;
    const auto clip = clip_pointer(x, y, image.width, image.height, picture_width, picture_height);
    if (!clip) return;
    for (std::uint32_t row = 0; row < clip->height; ++row) {
        // The picture advances by its stride in bytes, which may include padding, while the
        // pointer image is indexed by its own packed width.
        std::uint8_t* dst = picture + (clip->picture_y + row) * stride + clip->picture_x * std::size_t{4};
        const std::size_t from = static_cast<std::size_t>(clip->image_y + row) * image.width + clip->image_x;
        const std::uint8_t* src = image.pixels.data() + from * 4;
        const std::uint8_t* inv = image.invert.data() + from;
        for (std::uint32_t col = 0; col < clip->width; ++col, dst += 4, src += 4) {
            // In converted monochrome and masked-colour shapes an inverting pixel has alpha 0, so
            // the blend leaves the screen's colour for the inversion to work on.
            blend_pointer_pixel(dst, src);
            if (inv[col] == 1) invert_picture_pixel(dst);
        }
    }
}

}  // namespace veilcast
