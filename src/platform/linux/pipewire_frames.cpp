/*
 * Turns PipeWire video buffers and their metadata into the program's own frame, damage and cursor
 * data. channel_order tells how a frame's colours are laid out, and copy_frame_rect uses that
 * order to write blue-first pixels. damage_rects clips the reported regions to the frame and
 * gathers them through add_owed_rect, which keeps the list short. read_cursor_meta checks the
 * offsets and sizes in the cursor metadata against the block's length before it reads pixels.
 */
#include "platform/linux/pipewire_frames.hpp"

#include <spa/param/video/raw.h>

#include <algorithm>
#include <cstring>

namespace veilcast {

namespace {

// The same four formats that channel_order accepts; keep the two in step, or a format listed here
// would have no channel order.
constexpr std::uint32_t kReadable[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                       SPA_VIDEO_FORMAT_RGBA};

// The smallest rectangle that covers all of rects and with; an empty list gives back with
// unchanged.
ImageRect extents(const std::vector<ImageRect>& rects, ImageRect with) {
    for (const ImageRect& r : rects) {
        with = ImageRect{std::min(with.left, r.left), std::min(with.top, r.top), std::max(with.right, r.right),
                         std::max(with.bottom, r.bottom)};
    }
    return with;
}

// Byte positions of B, G, R, A in a bitmap pixel.
struct BitmapLayout {
    int b, g, r, a;
};
std::optional<BitmapLayout> bitmap_layout(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRA: return BitmapLayout{0, 1, 2, 3};
        case SPA_VIDEO_FORMAT_RGBA: return BitmapLayout{2, 1, 0, 3};
        case SPA_VIDEO_FORMAT_ARGB: return BitmapLayout{3, 2, 1, 0};
        case SPA_VIDEO_FORMAT_ABGR: return BitmapLayout{1, 2, 3, 0};
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<ChannelOrder> channel_order(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: return ChannelOrder::Bgr;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: return ChannelOrder::Rgb;
        default: return std::nullopt;
    }
}

std::span<const std::uint32_t> readable_video_formats() { return kReadable; }

// The rectangle has the same position in source and image and must fit in both, since nothing is
// clipped here. Rgb swaps bytes 0 and 2 of each pixel; the fourth byte is copied as it is, even
// for formats where it carries no alpha.
void copy_frame_rect(const std::uint8_t* source, std::size_t source_stride, ChannelOrder order, std::uint8_t* image,
                     std::size_t image_stride, const ImageRect& rect) {
    if (rect.right <= rect.left || rect.bottom <= rect.top) return;
    const std::size_t bytes = std::size_t{rect.right - rect.left} * 4;
    for (std::uint32_t y = rect.top; y < rect.bottom; ++y) {
        const std::uint8_t* from = source + source_stride * y + std::size_t{rect.left} * 4;
        std::uint8_t* to = image + image_stride * y + std::size_t{rect.left} * 4;
        if (order == ChannelOrder::Bgr) {
            std::memcpy(to, from, bytes);
            continue;
        }
        for (std::size_t i = 0; i < bytes; i += 4) {
            to[i] = from[i + 2];
            to[i + 1] = from[i + 1];
            to[i + 2] = from[i];
            to[i + 3] = from[i + 3];
        }
    }
}

std::vector<ImageRect> damage_rects(std::span<const spa_meta_region> regions, std::uint32_t width, std::uint32_t height,
                                    std::size_t max_rects) {
    std::vector<ImageRect> rects;
    for (const spa_meta_region& region : regions) {
        const spa_region& r = region.region;
        if (r.size.width == 0 || r.size.height == 0) break;  // the end of the valid regions
        // Computed in 64 bits because a signed position plus an unsigned size can exceed 32 bits.
        // A region at x -10 that is 50 wide becomes columns 0 to 39.
        const std::int64_t left = std::max<std::int64_t>(r.position.x, 0);
        const std::int64_t top = std::max<std::int64_t>(r.position.y, 0);
        const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.position.x} + r.size.width, width);
        const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.position.y} + r.size.height, height);
        if (left >= right || top >= bottom) continue;
        add_owed_rect(rects,
                      ImageRect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                                static_cast<std::uint32_t>(right), static_cast<std::uint32_t>(bottom)},
                      max_rects);
    }
    return rects;
}

// A full list collapses into one rectangle covering the old entries and the new one, so no damage
// is lost but undamaged pixels may be included. With max_rects 2, the third rectangle leaves one
// entry and the fourth is appended again. A limit of 0 still keeps one entry.
void add_owed_rect(std::vector<ImageRect>& owed, const ImageRect& rect, std::size_t max_rects) {
    if (owed.size() >= max_rects) {
        owed.assign(1, extents(owed, rect));
        return;
    }
    owed.push_back(rect);
}

// Returns nullopt when there is no usable cursor, and an update without a shape when only the
// position can be used. An unreadable bitmap therefore still moves the pointer.
std::optional<CursorUpdate> read_cursor_meta(const void* data, std::size_t size) {
    if (!data || size < sizeof(spa_meta_cursor)) return std::nullopt;
    // Copied out rather than cast, so the data needs no particular alignment; the bitmap header
    // below is read the same way.
    spa_meta_cursor cursor;
    std::memcpy(&cursor, data, sizeof cursor);
    if (cursor.id == 0) return std::nullopt;
    CursorUpdate update;
    update.x = cursor.position.x;
    update.y = cursor.position.y;
    if (cursor.bitmap_offset == 0) return update;  // the shape did not change
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (cursor.bitmap_offset < sizeof(spa_meta_cursor) ||
        std::size_t{cursor.bitmap_offset} + sizeof(spa_meta_bitmap) > size)
        return update;
    spa_meta_bitmap bitmap;
    std::memcpy(&bitmap, bytes + cursor.bitmap_offset, sizeof bitmap);
    const std::uint32_t w = bitmap.size.width;
    const std::uint32_t h = bitmap.size.height;
    // An empty bitmap still counts as a new shape, one without pixels, unlike an update whose
    // shape is unset. Returning here also keeps h - 1 below from wrapping.
    if (w == 0 || h == 0) {
        update.shape = CursorUpdate::Shape{{}, {}, true};
        return update;
    }
    const auto layout = bitmap_layout(bitmap.format);
    if (!layout || w > kMaxPointerSize || h > kMaxPointerSize || bitmap.stride < 0 ||
        static_cast<std::uint32_t>(bitmap.stride) < w * 4)
        return update;
    // bitmap_offset counts from the start of the cursor block, bitmap.offset from the bitmap
    // header, so the pixels begin at their sum.
    const std::size_t start = std::size_t{cursor.bitmap_offset} + bitmap.offset;
    const std::size_t stride = static_cast<std::size_t>(bitmap.stride);
    // The last row needs only its pixels, not a full stride: 24x24 with a stride of 128 takes 128
    // * 23 + 96 = 3040 bytes from start.
    if (bitmap.offset < sizeof(spa_meta_bitmap) || start + stride * (h - 1) + std::size_t{w} * 4 > size) return update;
    CursorUpdate::Shape shape;
    shape.pixels.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = bytes + start + stride * y;
        std::uint8_t* out = shape.pixels.data() + std::size_t{w} * 4 * y;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = row + std::size_t{x} * 4;
            out[x * 4] = p[layout->b];
            out[x * 4 + 1] = p[layout->g];
            out[x * 4 + 2] = p[layout->r];
            out[x * 4 + 3] = p[layout->a];
        }
    }
    // The rows were packed without padding, so the pitch is w * 4 and not the source stride.
    shape.info = PointerShapeInfo{
        static_cast<std::uint32_t>(PointerShapeType::Color), w, h, w * 4, cursor.hotspot.x, cursor.hotspot.y};
    update.shape = std::move(shape);
    return update;
}

}  // namespace veilcast
