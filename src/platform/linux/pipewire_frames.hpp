// What a PipeWire video buffer says, in the compositor's terms, free of any PipeWire call: the
// pixel layouts the portal capture reads, the copy of changed parts of a frame into the kept
// B G R X image (stride honoured, channels swapped where the frame is R G B), the damage
// regions (SPA_META_VideoDamage) as image rectangles, and the cursor metadata
// (SPA_META_Cursor: position, hot spot, bitmap) as a pointer update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <spa/buffer/meta.h>

#include "core/bytes.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "video/cursor.hpp"

namespace veilcast {

// Bytes of a 32-bit pixel: B G R then X or A, or R G B then X or A.
enum class ChannelOrder : std::uint8_t { Bgr, Rgb };

// BGRx and BGRA, RGBx and RGBA (spa_video_format values); nothing for any other format.
std::optional<ChannelOrder> channel_order(std::uint32_t spa_video_format);
// The formats offered, in the order of preference.
std::span<const std::uint32_t> readable_video_formats();

// Copies `rect` of a frame (rows of `source_stride` bytes) into the same place of a B G R X
// image (rows of `image_stride` bytes).
void copy_frame_rect(const std::uint8_t* source, std::size_t source_stride, ChannelOrder order, std::uint8_t* image,
                     std::size_t image_stride, const ImageRect& rect);

// The valid regions (up to the first of zero size) clipped to a width × height frame, empty
// ones dropped. Beyond `max_rects` pieces their extents stand for them.
std::vector<ImageRect> damage_rects(std::span<const spa_meta_region> regions, std::uint32_t width, std::uint32_t height,
                                    std::size_t max_rects = 32);

// Adds `rect` to `owed`, keeping at most `max_rects` pieces (beyond, their extents).
void add_owed_rect(std::vector<ImageRect>& owed, const ImageRect& rect, std::size_t max_rects = 64);

// A cursor update from the metadata. Position: the hot spot in frame pixels.
struct CursorUpdate {
    std::int32_t x = 0;
    std::int32_t y = 0;
    // A new shape: straight B G R A rows of width × 4 bytes (a colour shape), or hidden when
    // the bitmap is 0 × 0.
    struct Shape {
        PointerShapeInfo info;
        Bytes pixels;
        bool hidden = false;
    };
    std::optional<Shape> shape;
};

// The update in a cursor metadata block of `size` bytes; nothing when it holds none (id 0, a
// block too short) . A bitmap that is too large, in a format other than RGBA, BGRA, ARGB or
// ABGR, or outside the block gives the position without a shape.
std::optional<CursorUpdate> read_cursor_meta(const void* data, std::size_t size);

// The metadata block a cursor of at most max × max pixels needs.
constexpr std::size_t cursor_meta_size(std::uint32_t max) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{max} * max * 4;
}

}  // namespace veilcast
