// The turn of an output's buffer into the upright desktop: the corners of every transform,
// the way back, damage rectangles, and the copy against a pixel-by-pixel reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/linux/output_transform.hpp"

namespace veilcast {
namespace {

constexpr OutputTransform kAll[] = {
    OutputTransform::Normal,  OutputTransform::Rotated90, OutputTransform::Rotated180, OutputTransform::Rotated270,
    OutputTransform::Flipped, OutputTransform::Flipped90, OutputTransform::Flipped180, OutputTransform::Flipped270};

// Where the upright top-left corner lies in a buffer of 4 x 3 (upright 3 x 4 when turned a
// quarter): the buffer is the upright picture mirrored first, then turned counter-clockwise.
struct CornerCase {
    OutputTransform transform;
    bool y_invert;
    PixelPoint top_left;   // upright (0, 0) in the buffer
    PixelPoint top_right;  // upright (W-1, 0) in the buffer
};

TEST(OutputTransformTest, PutsTheUprightCornersWhereEachTransformTurnsThem) {
    const CornerCase cases[] = {
        {OutputTransform::Normal, false, {0, 0}, {3, 0}},     {OutputTransform::Normal, true, {0, 2}, {3, 2}},
        {OutputTransform::Rotated90, false, {0, 3}, {0, 0}},  // counter-clockwise: top edge goes left
        {OutputTransform::Rotated180, false, {3, 2}, {0, 2}}, {OutputTransform::Rotated270, false, {2, 0}, {2, 3}},
        {OutputTransform::Flipped, false, {3, 0}, {0, 0}},    {OutputTransform::Flipped90, false, {0, 0}, {0, 3}},
        {OutputTransform::Flipped180, false, {0, 2}, {3, 2}}, {OutputTransform::Flipped270, false, {2, 3}, {2, 0}},
        {OutputTransform::Rotated90, true, {0, 0}, {0, 3}},
    };
    for (const CornerCase& c : cases) {
        const bool quarter = (static_cast<unsigned>(c.transform) & 1u) != 0;
        // The buffer is 4 wide and 3 high in the non-turned cases; 3 x 4 when a quarter turn.
        const OutputGeometry g = output_geometry(c.transform, c.y_invert, quarter ? 3 : 4, quarter ? 4 : 3);
        EXPECT_EQ(g.upright_width, 4u);
        EXPECT_EQ(buffer_point(g, {0, 0}), c.top_left) << static_cast<int>(c.transform) << " " << c.y_invert;
        EXPECT_EQ(buffer_point(g, {g.upright_width - 1, 0}), c.top_right) << static_cast<int>(c.transform);
    }
}

TEST(OutputTransformTest, EveryPointComesBackAndDamageCoversItsPixelsUpright) {
    for (OutputTransform t : kAll) {
        for (bool y_invert : {false, true}) {
            const OutputGeometry g = output_geometry(t, y_invert, 7, 5);
            EXPECT_EQ(g.buffer_width(), 7u);
            EXPECT_EQ(g.buffer_height(), 5u);
            for (std::uint32_t y = 0; y < g.upright_height; ++y) {
                for (std::uint32_t x = 0; x < g.upright_width; ++x) {
                    const PixelPoint b = buffer_point(g, {x, y});
                    ASSERT_LT(b.x, 7u);
                    ASSERT_LT(b.y, 5u);
                    ASSERT_EQ(upright_point(g, b), (PixelPoint{x, y})) << static_cast<int>(t);
                }
            }
            // A damaged buffer rectangle: the upright rectangle holds exactly its pixels.
            const ImageRect damage{1, 2, 4, 5};
            const ImageRect upright = upright_rect(g, damage);
            EXPECT_EQ((upright.right - upright.left) * (upright.bottom - upright.top), 9u) << static_cast<int>(t);
            for (std::uint32_t y = upright.top; y < upright.bottom; ++y) {
                for (std::uint32_t x = upright.left; x < upright.right; ++x) {
                    const PixelPoint b = buffer_point(g, {x, y});
                    EXPECT_TRUE(b.x >= 1 && b.x < 4 && b.y >= 2 && b.y < 5) << static_cast<int>(t);
                }
            }
        }
    }
    // Damage past the buffer is clipped; nothing left is an empty rectangle.
    const OutputGeometry g = output_geometry(OutputTransform::Normal, false, 7, 5);
    EXPECT_EQ(upright_rect(g, ImageRect{5, 3, 100, 100}), (ImageRect{5, 3, 7, 5}));
    EXPECT_EQ(upright_rect(g, ImageRect{8, 0, 9, 1}), ImageRect{});
}

TEST(OutputTransformTest, CopiesARectangleUprightAndTouchesNothingElse) {
    constexpr std::uint32_t kBufferW = 9;
    constexpr std::uint32_t kBufferH = 6;
    constexpr std::size_t kBufferStride = kBufferW * 4 + 12;  // padded rows
    std::vector<std::uint8_t> buffer(kBufferStride * kBufferH);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (OutputTransform t : kAll) {
        for (bool y_invert : {false, true}) {
            const OutputGeometry g = output_geometry(t, y_invert, kBufferW, kBufferH);
            const std::size_t stride = std::size_t{g.upright_width} * 4;
            std::vector<std::uint8_t> upright(stride * g.upright_height, 0xEE);
            const ImageRect rect{1, 1, g.upright_width - 1, g.upright_height - 2};
            copy_upright(g, buffer.data(), kBufferStride, upright.data(), stride, rect);
            for (std::uint32_t y = 0; y < g.upright_height; ++y) {
                for (std::uint32_t x = 0; x < g.upright_width; ++x) {
                    const std::uint8_t* out = upright.data() + stride * y + x * 4;
                    const bool inside = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
                    if (!inside) {
                        ASSERT_EQ(out[0], 0xEE) << static_cast<int>(t) << " at " << x << "," << y;
                        continue;
                    }
                    const PixelPoint b = buffer_point(g, {x, y});
                    const std::uint8_t* in = buffer.data() + kBufferStride * b.y + b.x * 4;
                    ASSERT_EQ(std::vector<std::uint8_t>(out, out + 4), std::vector<std::uint8_t>(in, in + 4))
                        << static_cast<int>(t) << " y_invert " << y_invert << " at " << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
}  // namespace veilcast
