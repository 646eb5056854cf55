/*
 * Checks how a raw mouse pointer shape becomes an image, and how that image is then drawn onto a
 * picture or prepared for a headset. Conversion yields BGRA pixels plus a separate invert flag per
 * pixel, and both later paths read that pair: drawing flips the picture's colours under a flag,
 * while the headset image shows black with a white outline instead. Small builders make masks,
 * solid pointers and a patterned picture, so expected values can be worked out by hand. The tests
 * share no mutable state and can run in any order; the last one sends a single shape through the
 * whole chain.
 */
#include "video/cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace veilcast {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

constexpr Pixel kBlack = {0, 0, 0, 255};
constexpr Pixel kWhite = {255, 255, 255, 255};
// Also the pixel expected wherever a shape inverts the screen: the inversion lives in the separate
// invert flag, so the pixel itself stays fully transparent.
constexpr Pixel kClear = {0, 0, 0, 0};

// Reads four bytes from tightly packed rows without a range check, so the caller must keep x and y
// inside the image and check the size first. The channel order is that of the buffer: the headset
// tests pass RGBA here and get RGBA back.
Pixel pixel_at(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {bgra[at], bgra[at + 1], bgra[at + 2], bgra[at + 3]};
}

// Takes the type as an enumerator and stores it as the raw number that PointerShapeInfo holds. For
// a monochrome shape the height counts the rows of both masks, so a pointer 2 rows high is passed
// as 4.
PointerShapeInfo shape_info(PointerShapeType type, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                            std::int32_t hot_x = 0, std::int32_t hot_y = 0) {
    return PointerShapeInfo{static_cast<std::uint32_t>(type), width, height, pitch, hot_x, hot_y};
}

// A monochrome shape from two masks given as strings of '0'/'1' per row ('.' is padding in
// the pitch, set to 1 so that a reader that strays into it shows).
Bytes monochrome_shape(const std::vector<std::string>& and_rows, const std::vector<std::string>& xor_rows,
                       std::uint32_t pitch) {
    // The buffer holds the complete AND mask first and the complete XOR mask after it, each row
    // padded to the pitch. The pitch must give at least one bit per character of a row, or the
    // write below would leave the row's bytes.
    Bytes shape;
    for (const auto* rows : {&and_rows, &xor_rows}) {
        for (const std::string& row : *rows) {
            Bytes bytes(pitch, 0xFF);
            for (std::size_t x = 0; x < row.size(); ++x) {
                // The leftmost pixel is the highest bit of a byte. For x = 9 this clears bit 0x80
                // >> 1 = 0x40 in byte 1. Bits start as 1, so any character other than '0' leaves
                // its bit set.
                if (row[x] == '0') bytes[x / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
            }
            shape.insert(shape.end(), bytes.begin(), bytes.end());
        }
    }
    return shape;
}

TEST(CursorShape, MonochromeMapsTheFourMaskCombinations) {
    // Columns 0..3: AND/XOR = 0/0, 0/1, 1/0, 1/1, then the same in reverse on the second row;
    // ten columns so that the bits cross into the second byte of each row.
    const Bytes shape = monochrome_shape({"0011001100", "1100110011"}, {"0101010101", "1010101010"}, 3);
    // Ten columns need 2 bytes, so with a pitch of 3 the last byte of each row is padding. The
    // height of 4 is two AND rows plus two XOR rows, which is why the image comes out 2 rows high.
    const auto image = convert_pointer_shape(shape, shape_info(PointerShapeType::Monochrome, 10, 4, 3));
    // The ASSERT forms end the test here on failure, so the code below never dereferences an empty
    // optional or indexes past a buffer of the wrong size.
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 10u);
    ASSERT_EQ(image->height, 2u);
    ASSERT_EQ(image->pixels.size(), 10u * 2 * 4);
    ASSERT_EQ(image->invert.size(), 10u * 2);

    struct Expected {
        Pixel pixel;
        std::uint8_t invert;
    };
    // AND/XOR 0/0 gives black, 0/1 white, 1/0 transparent and 1/1 inverting. The last two share
    // the same pixel, so the flag alone tells them apart.
    const Expected black{kBlack, 0}, white{kWhite, 0}, clear{kClear, 0}, inverting{kClear, 1};
    const std::array<std::array<Expected, 10>, 2> expected = {{
        {black, white, clear, inverting, black, white, clear, inverting, black, white},
        {inverting, clear, white, black, inverting, clear, white, black, inverting, clear},
    }};
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 10; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            EXPECT_EQ(pixel_at(image->pixels, 10, x, y), expected[y][x].pixel);
            EXPECT_EQ(image->invert[y * 10 + x], expected[y][x].invert);
        }
    }
}

TEST(CursorShape, MaskedColorShowsOpaqueColourOrInversion) {
    // B G R M per pixel; the pitch has four bytes of padding.
    const Bytes shape = {
        10,   20,   30,   0,     // M = 0: opaque colour
        0,    0,    0,    0xFF,  // M != 0 with black: transparent, the screen stays as it is
        0,    0,    1,    0xFF,  // M != 0 with any colour: inverted
        0xFF, 0xFF, 0xFF, 1,     // M != 0 with white
        9,    9,    9,    9,     // padding
    };
    // Four pixels take 16 bytes and the pitch is 20. The result must hold four flags, so the
    // padding pixel must not turn up as a fifth.
    const auto image = convert_pointer_shape(shape, shape_info(PointerShapeType::MaskedColor, 4, 1, 20));
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel_at(image->pixels, 4, 0, 0), (Pixel{10, 20, 30, 255}));
    EXPECT_EQ(pixel_at(image->pixels, 4, 1, 0), kClear);
    EXPECT_EQ(pixel_at(image->pixels, 4, 2, 0), kClear);
    EXPECT_EQ(pixel_at(image->pixels, 4, 3, 0), kClear);
    EXPECT_EQ(image->invert, (std::vector<std::uint8_t>{0, 0, 1, 1}));
}

TEST(CursorShape, ColourPixelsAreCopiedWithTheirAlphaAndPitch) {
    // 2 × 2 pixels, pitch 12 (one pixel of padding per row); unknown types count as colour.
    Bytes shape(24);
    // Each byte holds its index plus 1, so a pixel's values show where it was read from. Row 1
    // starts at byte 12 and must therefore begin with 13; a reader that ignored the pitch would
    // find 9 there.
    for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = static_cast<std::uint8_t>(i + 1);
    for (std::uint32_t type : {2u, 7u}) {
        SCOPED_TRACE(type);
        // Filled in directly rather than through shape_info, because the type is a plain number
        // here and 7 stands for an unknown one.
        PointerShapeInfo info{type, 2, 2, 12, 0, 0};
        const auto image = convert_pointer_shape(shape, info);
        ASSERT_TRUE(image);
        EXPECT_EQ(pixel_at(image->pixels, 2, 0, 0), (Pixel{1, 2, 3, 4}));
        EXPECT_EQ(pixel_at(image->pixels, 2, 1, 0), (Pixel{5, 6, 7, 8}));
        EXPECT_EQ(pixel_at(image->pixels, 2, 0, 1), (Pixel{13, 14, 15, 16}));
        EXPECT_EQ(pixel_at(image->pixels, 2, 1, 1), (Pixel{17, 18, 19, 20}));
        EXPECT_EQ(image->invert, (std::vector<std::uint8_t>(4, 0)));
    }
}

TEST(CursorShape, SizeChecksRefuseBadShapes) {
    // One shape header with a buffer size in bytes. In most refused cases the buffer matches rows
    // × pitch, so that the refusal comes from the dimension or the pitch named in the case and not
    // from a short buffer.
    struct Case {
        const char* name;
        PointerShapeInfo info;
        std::size_t buffer;
        bool accepted;
    };
    const auto mono = PointerShapeType::Monochrome;
    const auto color = PointerShapeType::Color;
    const auto masked = PointerShapeType::MaskedColor;
    const Case cases[] = {
        {"colour 256 wide", shape_info(color, 256, 1, 1024), 1024, true},
        {"colour 257 wide", shape_info(color, 257, 1, 1028), 1028, false},
        {"colour width 0", shape_info(color, 0, 1, 4), 4, false},
        {"colour height 0", shape_info(color, 1, 0, 4), 4, false},
        {"colour 256 high", shape_info(color, 1, 256, 4), 1024, true},
        {"colour 257 high", shape_info(color, 1, 257, 4), 1028, false},
        {"colour pitch one byte short", shape_info(color, 3, 2, 11), 22, false},
        {"masked pitch one byte short", shape_info(masked, 3, 2, 11), 22, false},
        {"colour buffer one byte short", shape_info(color, 3, 2, 12), 23, false},
        {"colour buffer exact", shape_info(color, 3, 2, 12), 24, true},
        // rows × pitch would wrap to 0 in 32 bits.
        {"colour pitch 2^31", shape_info(color, 1, 2, 0x80000000u), 64, false},
        {"monochrome height 1 (no rows)", shape_info(mono, 8, 1, 1), 1, false},
        {"monochrome 256 rows", shape_info(mono, 256, 512, 32), 512 * 32, true},
        {"monochrome 257 rows", shape_info(mono, 8, 514, 1), 514, false},
        {"monochrome 257 wide", shape_info(mono, 257, 2, 33), 66, false},
        {"monochrome pitch short", shape_info(mono, 9, 2, 1), 2, false},
        {"monochrome buffer misses the XOR mask", shape_info(mono, 8, 4, 1), 3, false},
        // An odd height: the masks take height / 2 rows each, the buffer all rows.
        {"monochrome odd height, all rows", shape_info(mono, 8, 5, 1), 5, true},
        {"monochrome odd height, one row short", shape_info(mono, 8, 5, 1), 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is all zero because acceptance here depends on the sizes alone.
        const Bytes shape(c.buffer, 0);
        EXPECT_EQ(convert_pointer_shape(shape, c.info).has_value(), c.accepted);
    }
}

TEST(CursorShape, SerialCountsFromOneAndSkipsZeroWhenItWraps) {
    EXPECT_EQ(next_shape_serial(0), 1u);
    EXPECT_EQ(next_shape_serial(41), 42u);
    EXPECT_EQ(next_shape_serial(4294967294u), 4294967295u);
    // Adding 1 to the largest 32-bit value would give 0, so the count goes on with 1 instead.
    EXPECT_EQ(next_shape_serial(4294967295u), 1u);
}

TEST(CursorHeadsetImage, TextBeamTurnsBlackWithWhiteOutline) {
    // A 5 × 3 beam: the middle column inverts, a red pixel and a half-transparent blue one.
    PointerImage image;
    image.width = 5;
    image.height = 3;
    image.pixels.assign(5 * 3 * 4, 0);
    image.invert.assign(5 * 3, 0);
    // Flags are stored row by row, so index y * 5 + 2 is the middle column. The pixels under them
    // stay transparent, as a converted shape would have them.
    for (std::uint32_t y = 0; y < 3; ++y) image.invert[y * 5 + 2] = 1;
    const Pixel red_bgra = {0, 0, 255, 255};
    const Pixel blue_bgra = {200, 0, 0, 100};
    std::memcpy(image.pixels.data() + (0 * 5 + 0) * 4, red_bgra.data(), 4);
    std::memcpy(image.pixels.data() + (1 * 5 + 1) * 4, blue_bgra.data(), 4);  // beside the beam

    // The input is BGRA and the output RGBA, so red and blue change places: {200, 0, 0, 100} comes
    // back as {0, 0, 200, 100}, with its alpha kept.
    const Bytes rgba = headset_pointer_image(image);
    ASSERT_EQ(rgba.size(), 5u * 3 * 4);
    const Pixel red_rgba = {255, 0, 0, 255};
    const Pixel blue_rgba = {0, 0, 200, 100};
    const std::array<std::array<Pixel, 5>, 3> expected = {{
        {red_rgba, kWhite, kBlack, kWhite, kClear},
        {kClear, blue_rgba, kBlack, kWhite, kClear},  // a visible pixel keeps its colour
        {kClear, kWhite, kBlack, kWhite, kClear},
    }};
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            EXPECT_EQ(pixel_at(rgba, 5, x, y), expected[y][x]);
        }
    }
}

TEST(CursorHeadsetImage, OutlineLooksOnlyAtNeighboursInsideTheImage) {
    // Inverting pixels at the start of row 1 and the end of row 2: the pixels just before and
    // after them in memory belong to other rows and must stay transparent.
    PointerImage image;
    image.width = 3;
    image.height = 4;
    image.pixels.assign(3 * 4 * 4, 0);
    image.invert.assign(3 * 4, 0);
    image.invert[1 * 3 + 0] = 1;
    image.invert[2 * 3 + 2] = 1;
    const Bytes rgba = headset_pointer_image(image);
    // The outline takes the four direct neighbours and leaves out diagonals: the pixel at (1, 0)
    // touches the inverting one at (0, 1) by a corner and stays clear. Index 2, just before flag
    // 3, is the end of row 0, and index 9, just after flag 8, is the start of row 3; both must
    // stay clear too.
    const std::array<std::array<Pixel, 3>, 4> expected = {{
        {kWhite, kClear, kClear},
        {kBlack, kWhite, kWhite},
        {kWhite, kWhite, kBlack},
        {kClear, kClear, kWhite},
    }};
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            EXPECT_EQ(pixel_at(rgba, 3, x, y), expected[y][x]);
        }
    }
}

TEST(CursorHeadsetImage, HotSpotIsClampedIntoTheImage) {
    PointerImage image;
    image.width = 32;
    image.height = 20;
    struct Case {
        std::int32_t x, y;
        PointerHotSpot expected;
    };
    // Each axis is clamped on its own to 0 up to size - 1. With 32 × 20, the point (40, 40)
    // becomes (31, 19), while (-5, 3) changes in x alone.
    const Case cases[] = {
        {10, 12, {10, 12}}, {-5, 3, {0, 3}}, {40, 40, {31, 19}}, {31, 19, {31, 19}}, {INT32_MIN, INT32_MAX, {0, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        PointerShapeInfo info = shape_info(PointerShapeType::Color, 32, 20, 128, c.x, c.y);
        EXPECT_EQ(headset_hot_spot(info, image), c.expected);
    }
}

TEST(CursorDrawing, VisibilityAndClippingAtThePictureEdges) {
    // A pointer position and the part of the pointer expected to show. An empty clip also means
    // that the visibility check must say no, so the two functions are held to the same answer.
    struct Case {
        std::int32_t x, y;
        std::optional<PointerClip> clip;
    };
    // A clip lists the place in the picture, the offset into the pointer, then the size. At (1900,
    // -10) a 32 × 32 pointer loses its top 10 rows, leaving 22, and 1920 - 1900 = 20 columns fit.
    // At -32 the right edge lands exactly on 0, so nothing shows.
    const Case cases[] = {
        {-31, -31, PointerClip{0, 0, 31, 31, 1, 1}},
        {-32, 0, std::nullopt},
        {0, -32, std::nullopt},
        {1919, 1079, PointerClip{1919, 1079, 0, 0, 1, 1}},
        {1920, 0, std::nullopt},
        {0, 1080, std::nullopt},
        {100, 200, PointerClip{100, 200, 0, 0, 32, 32}},
        {1900, -10, PointerClip{1900, 0, 0, 10, 20, 22}},
        // Far positions must not wrap around into the picture.
        {INT32_MAX, 0, std::nullopt},
        {INT32_MIN, INT32_MIN, std::nullopt},
        {INT32_MAX - 16, INT32_MAX - 16, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(pointer_touches_picture(c.x, c.y, 32, 32, 1920, 1080), c.clip.has_value());
        EXPECT_EQ(clip_pointer(c.x, c.y, 32, 32, 1920, 1080), c.clip);
    }
}

// A small picture with distinct pixel values and a row padding that must not be touched.
struct TestPicture {
    static constexpr std::uint32_t kWidth = 6;
    static constexpr std::uint32_t kHeight = 5;
    // Each row is 24 bytes of pixels plus 8 of padding, 32 in all.
    static constexpr std::size_t kStride = kWidth * 4 + 8;
    std::vector<std::uint8_t> bytes;

    TestPicture() : bytes(kStride * kHeight) {
        // Multiplying by the odd number 7 gives 160 different values modulo 256, so a byte moved
        // to another place is noticed. The pattern is the same in each new object, which lets a
        // second, untouched TestPicture serve as the state before drawing.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    Pixel at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = bytes.data() + y * kStride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Makes a pointer of one colour with all invert flags at 0. Pixels are added once per flag, which
// keeps the two buffers in step at four bytes to one flag.
PointerImage solid_pointer(std::uint32_t width, std::uint32_t height, Pixel colour) {
    PointerImage image;
    image.width = width;
    image.height = height;
    image.invert.assign(static_cast<std::size_t>(width) * height, 0);
    for (std::size_t i = 0; i < image.invert.size(); ++i)
        image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    return image;
}

TEST(CursorDrawing, BlendsByAlphaAndInvertsWhereAsked) {
    std::uint8_t dst[4] = {0, 100, 0, 77};
    const std::uint8_t half_red[4] = {0, 0, 255, 128};
    blend_pointer_pixel(dst, half_red);
    // green 100 × 127/255 and red 255 × 128/255, rounded; the picture's alpha stays.
    EXPECT_EQ((Pixel{dst[0], dst[1], dst[2], dst[3]}), (Pixel{0, 50, 128, 77}));

    // The two ends of the alpha range must be exact: alpha 0 leaves the picture as it was, and
    // alpha 255 replaces the three colours without any rounding loss. The picture's own alpha of 4
    // survives both.
    std::uint8_t same[4] = {1, 2, 3, 4};
    const std::uint8_t clear[4] = {200, 200, 200, 0};
    blend_pointer_pixel(same, clear);
    EXPECT_EQ((Pixel{same[0], same[1], same[2], same[3]}), (Pixel{1, 2, 3, 4}));
    const std::uint8_t opaque[4] = {9, 8, 7, 255};
    blend_pointer_pixel(same, opaque);
    EXPECT_EQ((Pixel{same[0], same[1], same[2], same[3]}), (Pixel{9, 8, 7, 4}));

    std::uint8_t inv[4] = {10, 20, 30, 40};
    invert_picture_pixel(inv);
    EXPECT_EQ((Pixel{inv[0], inv[1], inv[2], inv[3]}), (Pixel{245, 235, 225, 40}));
}

TEST(CursorDrawing, DrawsClippedAtThePictureCorner) {
    // A 32 × 32 pointer at (-31, -31) shows only its bottom-right pixel, at (0, 0).
    PointerImage image = solid_pointer(32, 32, kClear);
    const Pixel corner = {11, 22, 33, 255};
    std::memcpy(image.pixels.data() + (31 * 32 + 31) * 4, corner.data(), 4);
    // If the clip picked any other source pixel, the picture would be inverted rather than given
    // the corner colour, so a wrong offset cannot go unnoticed.
    for (std::size_t i = 0; i + 1 < image.invert.size(); ++i) image.invert[i] = 1;  // all but the corner

    TestPicture picture;
    const TestPicture before;
    draw_pointer_bgra(picture.bytes.data(), TestPicture::kWidth, TestPicture::kHeight, TestPicture::kStride, image, -31,
                      -31);
    EXPECT_EQ(picture.at(0, 0), (Pixel{11, 22, 33, before.at(0, 0)[3]}));
    // Puts back the three colour bytes that were meant to change. Comparing the whole buffer then
    // covers all other pixels and the row padding, and the next draw starts from the original
    // picture.
    picture.bytes[0] = before.bytes[0];
    picture.bytes[1] = before.bytes[1];
    picture.bytes[2] = before.bytes[2];
    EXPECT_EQ(picture.bytes, before.bytes) << "only the corner pixel changes";

    draw_pointer_bgra(picture.bytes.data(), TestPicture::kWidth, TestPicture::kHeight, TestPicture::kStride, image, -32,
                      0);
    EXPECT_EQ(picture.bytes, before.bytes) << "a pointer just left of the picture draws nothing";
}

TEST(CursorDrawing, InvertsThePixelsBelowAtTheirOwnPlace) {
    // A 3 × 2 pointer at (4, 3) on a 6 × 5 picture: clipped to 2 × 2; row padding untouched.
    PointerImage image = solid_pointer(3, 2, kClear);
    // Row by row the flags are 1 0 1 and 0 1 1. The third column falls outside the picture, so the
    // pixels that invert are (4, 3) and (5, 4).
    image.invert = {1, 0, 1, 0, 1, 1};
    TestPicture picture;
    const TestPicture before;
    draw_pointer_bgra(picture.bytes.data(), TestPicture::kWidth, TestPicture::kHeight, TestPicture::kStride, image, 4,
                      3);
    for (std::uint32_t y = 0; y < TestPicture::kHeight; ++y) {
        for (std::uint32_t x = 0; x < TestPicture::kWidth; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            Pixel expected = before.at(x, y);
            const bool inside = x >= 4 && y >= 3;
            // The row step is the pointer's full width of 3, not the clipped width of 2. A step of
            // 2 would read 1 0 for the second row instead of 0 1.
            if (inside && image.invert[(y - 3) * 3 + (x - 4)] == 1) {
                // Stops after three channels because inversion leaves the picture's alpha alone.
                for (int c = 0; c < 3; ++c) expected[c] = static_cast<std::uint8_t>(255 - expected[c]);
            }
            EXPECT_EQ(picture.at(x, y), expected);
        }
    }
    for (std::uint32_t y = 0; y < TestPicture::kHeight; ++y) {
        for (std::size_t i = TestPicture::kWidth * 4; i < TestPicture::kStride; ++i) {
            EXPECT_EQ(picture.bytes[y * TestPicture::kStride + i], before.bytes[y * TestPicture::kStride + i]);
        }
    }
}

TEST(CursorDrawing, RectanglesScaleWithThePicture) {
    // The edges are scaled from the desktop size to the stream size, here by one half: left is 100
    // / 2 = 50 and right is (100 + 32) / 2 = 66.
    const PointerRect stream = pointer_stream_rect(100, 200, 32, 32, 3840, 2160, 1920, 1080);
    EXPECT_FLOAT_EQ(stream.left, 50.0f);
    EXPECT_FLOAT_EQ(stream.top, 100.0f);
    EXPECT_FLOAT_EQ(stream.right, 66.0f);
    EXPECT_FLOAT_EQ(stream.bottom, 116.0f);

    // The rectangle is not clipped: a pointer that hangs over the left edge keeps its negative
    // coordinate.
    const PointerRect same = pointer_stream_rect(-31, 5, 32, 48, 1920, 1080, 1920, 1080);
    EXPECT_FLOAT_EQ(same.left, -31.0f);
    EXPECT_FLOAT_EQ(same.top, 5.0f);
    EXPECT_FLOAT_EQ(same.right, 1.0f);
    EXPECT_FLOAT_EQ(same.bottom, 53.0f);

    // Clip space runs from -1 to 1 with y pointing up, so the top of the desktop is 1 and the
    // bottom is -1.
    const PointerRect whole = pointer_clip_space_rect(0, 0, 1920, 1080, 1920, 1080);
    EXPECT_FLOAT_EQ(whole.left, -1.0f);
    EXPECT_FLOAT_EQ(whole.top, 1.0f);
    EXPECT_FLOAT_EQ(whole.right, 1.0f);
    EXPECT_FLOAT_EQ(whole.bottom, -1.0f);

    // The right edge is (960 + 96) / 1920 × 2 - 1 = 0.1. The bottom is 1 - (540 + 54) / 1080 × 2 =
    // -0.1, negative because y is flipped.
    const PointerRect centre = pointer_clip_space_rect(960, 540, 96, 54, 1920, 1080);
    EXPECT_FLOAT_EQ(centre.left, 0.0f);
    EXPECT_FLOAT_EQ(centre.top, 0.0f);
    EXPECT_FLOAT_EQ(centre.right, 0.1f);
    EXPECT_FLOAT_EQ(centre.bottom, -0.1f);

    // A zero desktop size counts as 1 and yields finite numbers.
    const PointerRect degenerate = pointer_clip_space_rect(0, 0, 1, 1, 0, 0);
    EXPECT_FLOAT_EQ(degenerate.right, 1.0f);
}

TEST(CursorShape, MonochromeBeamInvertsThroughTheWholeChain) {
    // A 3 × 2 monochrome beam: an inverting middle column flanked by transparent pixels, drawn
    // onto a picture and sent to the headset.
    const Bytes shape = monochrome_shape({"111", "111"}, {"010", "010"}, 1);
    // AND is 1 everywhere, so XOR 0 gives a transparent pixel and XOR 1 an inverting one. The
    // height of 4 again covers both masks of 2 rows.
    const auto image = convert_pointer_shape(shape, shape_info(PointerShapeType::Monochrome, 3, 4, 1, 1, 1));
    ASSERT_TRUE(image);
    TestPicture picture;
    const TestPicture before;
    draw_pointer_bgra(picture.bytes.data(), TestPicture::kWidth, TestPicture::kHeight, TestPicture::kStride, *image, 2,
                      1);
    // Drawn at (2, 1), the beam covers columns 2 to 4 in rows 1 and 2. Its middle column lands on
    // x = 3 and inverts the colours there, while the columns beside it must leave the picture as
    // it was.
    for (std::uint32_t y = 1; y <= 2; ++y) {
        EXPECT_EQ(picture.at(2, y), before.at(2, y));
        const Pixel b = before.at(3, y);
        EXPECT_EQ(picture.at(3, y), (Pixel{static_cast<std::uint8_t>(255 - b[0]), static_cast<std::uint8_t>(255 - b[1]),
                                           static_cast<std::uint8_t>(255 - b[2]), b[3]}));
        EXPECT_EQ(picture.at(4, y), before.at(4, y));
    }
    // The same image takes the other path here: there is no picture to invert, so the beam becomes
    // black and its transparent neighbours turn into the white outline.
    const Bytes rgba = headset_pointer_image(*image);
    for (std::uint32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(pixel_at(rgba, 3, 0, y), kWhite);
        EXPECT_EQ(pixel_at(rgba, 3, 1, y), kBlack);
        EXPECT_EQ(pixel_at(rgba, 3, 2, y), kWhite);
    }
}

}  // namespace
}  // namespace veilcast
