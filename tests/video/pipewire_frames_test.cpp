// What the portal capture reads from a PipeWire buffer, without PipeWire: the formats, the copy
// of changed parts with the stride honoured and R G B swapped, the damage regions, and the
// cursor metadata block as the producer lays it out.
#include <gtest/gtest.h>

#include <spa/param/video/raw.h>

#include <cstring>
#include <vector>

#include "platform/linux/pipewire_frames.hpp"

namespace veilcast {
namespace {

TEST(PipeWireFramesTest, TheFourReadableFormatsMapToTheirChannelOrderAndNoOther) {
    EXPECT_EQ(channel_order(SPA_VIDEO_FORMAT_BGRx), ChannelOrder::Bgr);
    EXPECT_EQ(channel_order(SPA_VIDEO_FORMAT_BGRA), ChannelOrder::Bgr);
    EXPECT_EQ(channel_order(SPA_VIDEO_FORMAT_RGBx), ChannelOrder::Rgb);
    EXPECT_EQ(channel_order(SPA_VIDEO_FORMAT_RGBA), ChannelOrder::Rgb);
    for (auto other : {SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_RGB,
                       SPA_VIDEO_FORMAT_I420}) {
        EXPECT_FALSE(channel_order(other)) << other;
    }
    for (std::uint32_t f : readable_video_formats()) EXPECT_TRUE(channel_order(f)) << f;
    EXPECT_EQ(readable_video_formats().size(), 4u);
}

// A 6 × 4 frame with rows of 32 bytes (8 bytes of padding), pixel (x, y) = (x, y, 10 x + y, 0xEE)
// byte by byte.
std::vector<std::uint8_t> padded_frame() {
    std::vector<std::uint8_t> frame(32 * 4, 0xAA);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 6; ++x) {
            std::uint8_t* p = frame.data() + 32 * y + x * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(10 * x + y);
            p[3] = 0xEE;
        }
    }
    return frame;
}

TEST(PipeWireFramesTest, ACopyTakesOnlyTheRectangleHonouringTheStrideAndSwapsRgb) {
    const std::vector<std::uint8_t> frame = padded_frame();
    for (ChannelOrder order : {ChannelOrder::Bgr, ChannelOrder::Rgb}) {
        std::vector<std::uint8_t> image(6 * 4 * 4, 0);
        copy_frame_rect(frame.data(), 32, order, image.data(), 24, ImageRect{2, 1, 5, 3});
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 6; ++x) {
                const std::uint8_t* p = image.data() + 24 * y + x * 4;
                const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
                if (!inside) {
                    EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y << " is outside";
                    continue;
                }
                const std::uint8_t first = static_cast<std::uint8_t>(x);
                const std::uint8_t third = static_cast<std::uint8_t>(10 * x + y);
                EXPECT_EQ(p[0], order == ChannelOrder::Bgr ? first : third) << x << "," << y;
                EXPECT_EQ(p[1], y);
                EXPECT_EQ(p[2], order == ChannelOrder::Bgr ? third : first);
                EXPECT_EQ(p[3], 0xEE);
            }
        }
    }
}

spa_meta_region region(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    spa_meta_region r{};
    r.region.position.x = x;
    r.region.position.y = y;
    r.region.size.width = w;
    r.region.size.height = h;
    return r;
}

TEST(PipeWireFramesTest, DamageRegionsAreClippedToTheFrameAndEndAtTheFirstEmptyOne) {
    const spa_meta_region regions[] = {
        region(10, 20, 30, 40),    // inside
        region(-5, -5, 10, 10),    // clipped at the top left
        region(90, 50, 100, 100),  // clipped at the bottom right
        region(200, 200, 10, 10),  // outside: dropped
        region(0, 0, 0, 0),        // the end
        region(1, 1, 5, 5),        // after the end: not read
    };
    const auto rects = damage_rects(regions, 100, 80);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0], (ImageRect{10, 20, 40, 60}));
    EXPECT_EQ(rects[1], (ImageRect{0, 0, 5, 5}));
    EXPECT_EQ(rects[2], (ImageRect{90, 50, 100, 80}));
}

TEST(PipeWireFramesTest, ManyPiecesAreBoundedAndStillCoverEveryOne) {
    std::vector<spa_meta_region> regions;
    for (int i = 0; i < 5; ++i) regions.push_back(region(10 * i, i, 2, 2));
    const auto rects = damage_rects(regions, 100, 100, 3);
    ASSERT_LE(rects.size(), 3u);
    ASSERT_FALSE(rects.empty());
    // Together they still cover every piece.
    for (const spa_meta_region& r : regions) {
        const auto x = static_cast<std::uint32_t>(r.region.position.x);
        const auto y = static_cast<std::uint32_t>(r.region.position.y);
        bool covered = false;
        for (const ImageRect& c : rects) {
            covered = covered || (c.left <= x && c.top <= y && c.right >= x + 2 && c.bottom >= y + 2);
        }
        EXPECT_TRUE(covered) << x << "," << y;
    }
}

// A cursor block as a producer writes it: spa_meta_cursor, then at bitmap_offset a
// spa_meta_bitmap whose pixels start at its own offset.
std::vector<std::uint8_t> cursor_block(std::uint32_t id, std::int32_t x, std::int32_t y, std::int32_t hot_x,
                                       std::int32_t hot_y, std::uint32_t format, std::uint32_t w, std::uint32_t h,
                                       std::int32_t stride, bool with_bitmap = true) {
    std::vector<std::uint8_t> block(cursor_meta_size(64), 0);
    spa_meta_cursor cursor{};
    cursor.id = id;
    cursor.position.x = x;
    cursor.position.y = y;
    cursor.hotspot.x = hot_x;
    cursor.hotspot.y = hot_y;
    cursor.bitmap_offset = with_bitmap ? sizeof(spa_meta_cursor) : 0;
    std::memcpy(block.data(), &cursor, sizeof cursor);
    if (!with_bitmap) return block;
    spa_meta_bitmap bitmap{};
    bitmap.format = format;
    bitmap.size.width = w;
    bitmap.size.height = h;
    bitmap.stride = stride;
    bitmap.offset = sizeof(spa_meta_bitmap);
    std::memcpy(block.data() + sizeof cursor, &bitmap, sizeof bitmap);
    std::uint8_t* pixels = block.data() + sizeof cursor + sizeof bitmap;
    for (std::uint32_t row = 0; row < h; ++row) {
        for (std::uint32_t col = 0; col < w; ++col) {
            std::uint8_t* p = pixels + static_cast<std::size_t>(stride) * row + col * 4;
            p[0] = 1;  // the bytes in memory order: 1 2 3 4
            p[1] = 2;
            p[2] = 3;
            p[3] = 4;
        }
    }
    return block;
}

TEST(PipeWireFramesTest, TheCursorBitmapBecomesAStraightBgraShapeWithItsHotSpot) {
    struct Case {
        std::uint32_t format;
        std::uint8_t b, g, r, a;  // of memory bytes 1 2 3 4
    };
    const Case cases[] = {
        {SPA_VIDEO_FORMAT_BGRA, 1, 2, 3, 4},
        {SPA_VIDEO_FORMAT_RGBA, 3, 2, 1, 4},
        {SPA_VIDEO_FORMAT_ARGB, 4, 3, 2, 1},
        {SPA_VIDEO_FORMAT_ABGR, 2, 3, 4, 1},
    };
    for (const Case& c : cases) {
        // Rows of 40 bytes for a 7-pixel-wide bitmap: the stride is honoured.
        const auto block = cursor_block(5, 300, 200, 3, 4, c.format, 7, 5, 40);
        const auto update = read_cursor_meta(block.data(), block.size());
        ASSERT_TRUE(update) << c.format;
        EXPECT_EQ(update->x, 300);
        EXPECT_EQ(update->y, 200);
        ASSERT_TRUE(update->shape);
        EXPECT_FALSE(update->shape->hidden);
        const PointerShapeInfo& info = update->shape->info;
        EXPECT_EQ(info.type, static_cast<std::uint32_t>(PointerShapeType::Color));
        EXPECT_EQ(info.width, 7u);
        EXPECT_EQ(info.height, 5u);
        EXPECT_EQ(info.pitch, 28u);
        EXPECT_EQ(info.hot_x, 3);
        EXPECT_EQ(info.hot_y, 4);
        ASSERT_EQ(update->shape->pixels.size(), 7u * 5 * 4);
        const std::uint8_t* last = update->shape->pixels.data() + update->shape->pixels.size() - 4;
        EXPECT_EQ(last[0], c.b) << c.format;
        EXPECT_EQ(last[1], c.g);
        EXPECT_EQ(last[2], c.r);
        EXPECT_EQ(last[3], c.a);
        // The shape converts into a pointer image as an X11 shape does.
        EXPECT_TRUE(convert_pointer_shape(update->shape->pixels, info));
    }
}

TEST(PipeWireFramesTest, CursorBlocksWithoutNewsOrWithAnUnusableBitmap) {
    // Id 0: nothing new.
    auto block = cursor_block(0, 1, 2, 0, 0, SPA_VIDEO_FORMAT_BGRA, 4, 4, 16);
    EXPECT_FALSE(read_cursor_meta(block.data(), block.size()));
    // No bitmap: a move only.
    block = cursor_block(1, 10, 20, 0, 0, 0, 0, 0, 0, false);
    auto update = read_cursor_meta(block.data(), block.size());
    ASSERT_TRUE(update);
    EXPECT_EQ(update->x, 10);
    EXPECT_FALSE(update->shape);
    // A 0 × 0 bitmap hides the cursor.
    block = cursor_block(1, 10, 20, 0, 0, SPA_VIDEO_FORMAT_BGRA, 0, 0, 0);
    update = read_cursor_meta(block.data(), block.size());
    ASSERT_TRUE(update && update->shape);
    EXPECT_TRUE(update->shape->hidden);
    // An unreadable format, a stride shorter than a row, a bitmap that overruns the block: the
    // position alone.
    for (const auto& bad : {cursor_block(1, 5, 6, 0, 0, SPA_VIDEO_FORMAT_NV12, 4, 4, 16),
                            cursor_block(1, 5, 6, 0, 0, SPA_VIDEO_FORMAT_BGRA, 4, 4, 12)}) {
        update = read_cursor_meta(bad.data(), bad.size());
        ASSERT_TRUE(update);
        EXPECT_EQ(update->x, 5);
        EXPECT_FALSE(update->shape);
    }
    block = cursor_block(1, 5, 6, 0, 0, SPA_VIDEO_FORMAT_BGRA, 8, 8, 32);
    update = read_cursor_meta(block.data(), sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 32 * 7);
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->shape) << "a bitmap past the end of the block is not read";
    EXPECT_FALSE(read_cursor_meta(block.data(), sizeof(spa_meta_cursor) - 1));
}

}  // namespace
}  // namespace veilcast
