/*
 * Checks the CPU compositor by drawing synthetic desktops, composing them and comparing the
 * resulting 4:2:0 picture with values worked out from the input. Helpers paint BGRX images,
 * compute the expected BT.709 levels and read samples back, so most tests run create,
 * set_stream_size, compose, picture. Other tests compare two conversions of the same desktop: box
 * against general scaler, partial against whole, SSE2 against the best path. A size change makes a
 * new picture, so a reference from picture() has to be taken again after set_stream_size, while
 * one taken before further compositions at the same size sees their results.
 */
#include "platform/linux/compose_cpu.hpp"
#include "video/stream_rules.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/linux/bgrx_to_yuv420.hpp"
#include "video/pointer_cases.hpp"
#include "video/snapshot.hpp"

namespace veilcast {
namespace {

// Channels are ints in 0..255, not bytes, so tests can compute levels such as 255 - level without
// wrapping. Desktop::fill narrows them to bytes, where a value outside the range would wrap.
struct Rgb {
    int r = 0, g = 0, b = 0;
};

// BT.709, limited range.
double luma(Rgb c) { return 16.0 + 219.0 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0; }
// 1.8556 is 2 × (1 - 0.0722), which scales blue minus luma to ±0.5. Pure blue has y = 18.4, so
// (255 - 18.4) / 1.8556 / 255 = 0.5 and U = 128 + 112 = 240, the top of the limited chroma range.
// Any grey gives b - y = 0 and so exactly 128.
double chroma_u(Rgb c) {
    const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return 128.0 + 224.0 * (c.b - y) / 1.8556 / 255.0;
}
// 1.5748 is 2 × (1 - 0.2126), the same scaling for red: pure red has y = 54.2 and reaches V = 240.
double chroma_v(Rgb c) {
    const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return 128.0 + 224.0 * (c.r - y) / 1.5748 / 255.0;
}
Rgb grey(int v) { return {v, v, v}; }

// A captured desktop: B G R X rows with padding at the end of each row, the X byte set to junk
// so that a converter reading it as alpha would show.
struct Desktop {
    std::uint32_t width, height;
    // Has to stay declared before bytes: members are initialised in declaration order, and the
    // size of bytes is computed from this member.
    std::size_t stride;
    std::vector<std::uint8_t> bytes;

    // Padding is counted in bytes per row. Tests that need the image to end at its last pixel pass
    // 0.
    Desktop(std::uint32_t w, std::uint32_t h, std::size_t padding = 32)
        : width(w), height(h), stride(w * 4 + padding), bytes(stride * h, 0x5A) {}

    // Asks for the colour of each pixel by its desktop coordinates and overwrites all four bytes.
    // The row padding keeps its 0x5A filler.
    void fill(const std::function<Rgb(std::uint32_t, std::uint32_t)>& colour) {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const Rgb c = colour(x, y);
                std::uint8_t* p = bytes.data() + y * stride + x * 4;
                p[0] = static_cast<std::uint8_t>(c.b);
                p[1] = static_cast<std::uint8_t>(c.g);
                p[2] = static_cast<std::uint8_t>(c.r);
                // The junk differs from pixel to pixel and wraps at 256, so use of it as alpha
                // would give an uneven picture rather than a constant error that might pass for
                // rounding.
                p[3] = static_cast<std::uint8_t>(x * 31 + y);
            }
        }
    }
    // The result points into bytes and owns nothing, so the Desktop has to outlive each compose
    // call that uses it. Later changes to bytes show through a view already taken.
    DesktopPixels pixels() { return DesktopPixels{bytes.data(), width, height, stride}; }
};

int y_at(const Picture& p, std::uint32_t x, std::uint32_t y) { return p.planes[0][y * p.strides[0] + x]; }
// Takes luma coordinates, as y_at does, and halves them: (10, 20) and (11, 21) read the same
// chroma sample. Callers can therefore loop over picture pixels for all three planes.
int u_at(const Picture& p, std::uint32_t x, std::uint32_t y) { return p.planes[1][(y / 2) * p.strides[1] + x / 2]; }
int v_at(const Picture& p, std::uint32_t x, std::uint32_t y) { return p.planes[2][(y / 2) * p.strides[2] + x / 2]; }

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one. A failure yields null, so each caller has to assert the pointer before using
// it.
std::unique_ptr<CpuCompositor> make_compositor(std::uint32_t w, std::uint32_t h) {
    auto made = CpuCompositor::create(w, h);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(made.value()) : nullptr;
}

// Builds a pointer of one BGRA colour with inversion off everywhere. The invert mask has one entry
// per pixel and pixels has four bytes per pixel.
PointerImage solid_pointer(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> bgra) {
    PointerImage image;
    image.width = width;
    image.height = height;
    image.invert.assign(static_cast<std::size_t>(width) * height, 0);
    // The mask, already sized to width × height, supplies the pixel count here, so it has to be
    // assigned before this loop.
    for (std::size_t i = 0; i < image.invert.size(); ++i)
        image.pixels.insert(image.pixels.end(), bgra.begin(), bgra.end());
    return image;
}

TEST(ComposeCpu, SameSizeConvertsKnownColoursToBt709LimitedRange) {
    struct Case {
        const char* name;
        Rgb colour;
    };
    // The primaries tell swapped channels and wrong weights apart: expected Y is about 62.6 for
    // red, 172.6 for green and 31.8 for blue, against 235 for white and 16 for black.
    const Case cases[] = {
        {"white", grey(255)},   {"black", grey(0)},    {"red", {255, 0, 0}},
        {"green", {0, 255, 0}}, {"blue", {0, 0, 255}}, {"grey", grey(128)},
    };
    const std::uint32_t w = 64, h = 48;
    // One compositor serves all colours, so a sample left over from the previous colour would also
    // fail the comparison.
    auto compositor = make_compositor(w, h);
    ASSERT_TRUE(compositor);
    Desktop desktop(w, h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.fill([&](std::uint32_t, std::uint32_t) { return c.colour; });
        ASSERT_TRUE(compositor->compose(desktop.pixels(), {}));
        const Picture& p = compositor->picture();
        ASSERT_EQ(p.format, PixelFormat::Yuv420p);
        ASSERT_EQ(p.width, w);
        ASSERT_EQ(p.height, h);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                ASSERT_NEAR(y_at(p, x, y), luma(c.colour), 1.0) << x << "," << y;
                ASSERT_NEAR(u_at(p, x, y), chroma_u(c.colour), 1.0) << x << "," << y;
                ASSERT_NEAR(v_at(p, x, y), chroma_v(c.colour), 1.0) << x << "," << y;
            }
        }
    }
    // The end points of limited range exactly.
    desktop.fill([](std::uint32_t x, std::uint32_t) { return grey(x < 32 ? 255 : 0); });
    ASSERT_TRUE(compositor->compose(desktop.pixels(), {}));
    // Exact, where the loop above allows one level. Both probes lie far from the edge at column
    // 32, so a filter that mixes neighbouring pixels there cannot affect them.
    EXPECT_EQ(y_at(compositor->picture(), 0, 0), 235);
    EXPECT_EQ(y_at(compositor->picture(), 63, 47), 16);
}

TEST(ComposeCpu, DownscaleAveragesTwoByTwoBlocks) {
    // Every 2 × 2 block has its own base level and the same spread inside; any filter that
    // reaches into a neighbouring block moves the average by several levels.
    const auto level = [](std::uint32_t x, std::uint32_t y) {
        // The base stays below 180 and the spread adds at most 60, so no level passes 239 and
        // nothing clips. The block at desktop (2, 0) holds 7, 27, 47 and 67: the average is 37 and
        // the expected Y is 16 + 219 × 37 / 255 = 47.8.
        const int base = static_cast<int>(((x / 2) * 7 + (y / 2) * 13) % 180);
        return base + static_cast<int>(x & 1) * 20 + static_cast<int>(y & 1) * 40;
    };
    auto compositor = make_compositor(3840, 2160);
    ASSERT_TRUE(compositor);
    ASSERT_TRUE(compositor->set_stream_size(1920, 1080));
    Desktop desktop(3840, 2160);
    desktop.fill([&](std::uint32_t x, std::uint32_t y) { return grey(level(x, y)); });
    ASSERT_TRUE(compositor->compose(desktop.pixels(), {}));
    const Picture& p = compositor->picture();
    ASSERT_EQ(p.width, 1920u);
    ASSERT_EQ(p.height, 1080u);
    double worst = 0;
    for (std::uint32_t y = 0; y < 1080; ++y) {
        for (std::uint32_t x = 0; x < 1920; ++x) {
            const double average = (level(2 * x, 2 * y) + level(2 * x + 1, 2 * y) + level(2 * x, 2 * y + 1) +
                                    level(2 * x + 1, 2 * y + 1)) /
                                   4.0;
            const double expected = 16.0 + 219.0 * average / 255.0;
            const double error = std::fabs(y_at(p, x, y) - expected);
            worst = std::max(worst, error);
            // Stops at the first bad pixel, since a wrong filter would otherwise report a failure
            // for up to two million pixels.
            if (error > 1) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": Y " << y_at(p, x, y) << ", expected about "
                              << expected;
                return;
            }
        }
    }
    EXPECT_LE(worst, 1.0);
    // A grey desktop has neutral chroma, whatever the levels in the block.
    EXPECT_NEAR(u_at(p, 100, 100), 128, 1);
    EXPECT_NEAR(v_at(p, 100, 100), 128, 1);
}

// Puts the pointer's pixel kinds side by side over a gradient and checks each against the desktop
// level beneath it, then checks the pixels just outside the pointer's edges.
TEST(ComposeCpu, PointerBlendsAndInvertsAtItsPlace) {
    const std::uint32_t w = 64, h = 64;
    auto compositor = make_compositor(w, h);
    ASSERT_TRUE(compositor);
    Desktop desktop(w, h);
    // A gradient, so that an inversion read back at the wrong place shows.
    const auto level = [](std::uint32_t x, std::uint32_t y) { return static_cast<int>((x * 3 + y * 5) % 256); };
    desktop.fill([&](std::uint32_t x, std::uint32_t y) { return grey(level(x, y)); });

    // Row 0: opaque white, half-transparent black, transparent inverting, fully transparent;
    // rows 1..3 all inverting.
    PointerImage image = solid_pointer(4, 4, {0, 0, 0, 0});
    // Four BGRA pixels. The last two are both fully transparent and differ only in the invert
    // mask, where entry 2 is set and entry 3 is clear, so the mask alone has to cause the
    // inversion.
    const std::uint8_t row0[16] = {255, 255, 255, 255, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(image.pixels.data(), row0, sizeof row0);
    image.invert = {0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::int32_t px = 10, py = 20;
    ASSERT_TRUE(compositor->compose(desktop.pixels(), PointerOverlay{&image, px, py, true, true}));
    const Picture& p = compositor->picture();

    EXPECT_NEAR(y_at(p, 10, 20), 235, 1);
    // Black at alpha 128 leaves 127/255 of the desktop, and the added 127 rounds the division. The
    // level here is 33 + 100 = 133, so (133 × 127 + 127) / 255 = 66 and Y is about 72.7.
    EXPECT_NEAR(y_at(p, 11, 20), luma(grey((level(11, 20) * 127 + 127) / 255)), 1);
    // The level here is 36 + 100 = 136, which inverts to 119: Y is about 118, against 133 for the
    // untouched desktop.
    EXPECT_NEAR(y_at(p, 12, 20), luma(grey(255 - level(12, 20))), 1);
    EXPECT_NEAR(y_at(p, 13, 20), luma(grey(level(13, 20))), 1);
    for (std::uint32_t y = 21; y < 24; ++y) {
        for (std::uint32_t x = 10; x < 14; ++x) {
            EXPECT_NEAR(y_at(p, x, y), luma(grey(255 - level(x, y))), 1) << x << "," << y;
        }
    }
    // Around the pointer the desktop is untouched.
    for (const auto& [x, y] : {std::pair{9u, 20u}, {14u, 21u}, {12u, 19u}, {12u, 24u}, {40u, 40u}}) {
        EXPECT_NEAR(y_at(p, x, y), luma(grey(level(x, y))), 1) << x << "," << y;
    }
}

// The pointer rules shared with the Direct3D 11 passes, read back as B G R A.
TEST(ComposeCpu, FollowsThePointerRulesOfEveryCompositor) {
    for (const test::PointerCase& c : test::pointer_cases()) {
        SCOPED_TRACE(c.name);
        auto compositor = make_compositor(c.desktop_width, c.desktop_height);
        ASSERT_TRUE(compositor);
        ASSERT_TRUE(compositor->set_stream_size(c.stream_width, c.stream_height));
        Desktop desktop(c.desktop_width, c.desktop_height);
        desktop.fill([](std::uint32_t, std::uint32_t) { return grey(test::kPointerBackground); });
        // The overlay below holds a pointer to this image, so the image has to live until compose
        // returns.
        const auto image = convert_pointer_shape(c.shape, c.info);
        ASSERT_TRUE(image);
        ASSERT_TRUE(compositor->compose(desktop.pixels(), PointerOverlay{&*image, c.x, c.y, c.visible, c.draw}));
        const BgraImage picture = bgra_from_picture(compositor->picture());
        for (const test::PointerProbe& probe : c.probes) {
            const std::uint8_t* p = picture.pixels.data() + picture.stride * probe.y + probe.x * 4;
            // Compares the green byte. The tolerance of 3 leaves room for rounding on the way to
            // limited-range YUV and back, which has fewer levels than the 8-bit input.
            EXPECT_NEAR(p[1], probe.level, 3) << "at " << probe.x << "," << probe.y;
        }
    }
}

TEST(ComposeCpu, PointerIsDrawnOnlyWhenAskedVisibleAndInside) {
    const std::uint32_t w = 64, h = 32;
    auto compositor = make_compositor(w, h);
    ASSERT_TRUE(compositor);
    Desktop desktop(w, h);
    desktop.fill([](std::uint32_t, std::uint32_t) { return grey(0); });
    const PointerImage white = solid_pointer(32, 32, {255, 255, 255, 255});

    struct Case {
        const char* name;
        PointerOverlay pointer;
        int expected_at_origin;
        int expected_elsewhere;
    };
    // At -31 the 32-pixel pointer covers columns and rows -31..0, so it reaches pixel (0, 0) and
    // neither of its neighbours. At -32 it ends at column -1 and nothing shows. The last two flags
    // are visible and draw, and clearing either one keeps the picture black.
    const Case cases[] = {
        {"drawn", {&white, 0, 0, true, true}, 235, 235},
        {"headset draws it", {&white, 0, 0, true, false}, 16, 16},
        {"hidden", {&white, 0, 0, false, true}, 16, 16},
        {"no image", {nullptr, 0, 0, true, true}, 16, 16},
        {"one pixel at the corner", {&white, -31, -31, true, true}, 235, 16},
        {"just left of the picture", {&white, -32, 0, true, true}, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(compositor->compose(desktop.pixels(), c.pointer));
        EXPECT_EQ(y_at(compositor->picture(), 0, 0), c.expected_at_origin);
        EXPECT_EQ(y_at(compositor->picture(), 1, 0), c.expected_elsewhere);
        EXPECT_EQ(y_at(compositor->picture(), 0, 1), c.expected_elsewhere);
        // Column 40 lies right of the pointer in each case, since it covers columns 0..31 at most.
        EXPECT_EQ(y_at(compositor->picture(), 40, 20), 16);
    }
}

TEST(ComposeCpu, PointerScalesWithThePicture) {
    auto compositor = make_compositor(3840, 2160);
    ASSERT_TRUE(compositor);
    ASSERT_TRUE(compositor->set_stream_size(1920, 1080));
    Desktop desktop(3840, 2160);
    desktop.fill([](std::uint32_t, std::uint32_t) { return grey(0); });
    const PointerImage white = solid_pointer(32, 32, {255, 255, 255, 255});
    // The position is given in desktop pixels although the stream is half that size, so the
    // compositor has to scale both the place and the extent.
    ASSERT_TRUE(compositor->compose(desktop.pixels(), PointerOverlay{&white, 100, 200, true, true}));
    const Picture& p = compositor->picture();
    // Desktop (100, 200)..(132, 232) is stream (50, 100)..(66, 116).
    for (std::uint32_t y = 100; y < 116; ++y) {
        for (std::uint32_t x = 50; x < 66; ++x) ASSERT_NEAR(y_at(p, x, y), 235, 1) << x << "," << y;
    }
    // The first four points are one stream pixel outside the left, right, top and bottom edges.
    // The edges fall on even desktop coordinates, so no stream pixel mixes pointer and desktop.
    for (const auto& [x, y] : {std::pair{49u, 100u}, {66u, 100u}, {50u, 99u}, {65u, 116u}, {0u, 0u}}) {
        EXPECT_NEAR(y_at(p, x, y), 16, 1) << x << "," << y;
    }
}

// Compares the complete buffer, junk bytes and row padding included, after each composition, so a
// pointer drawn into the captured image and not fully taken out again is found.
TEST(ComposeCpu, CapturedImageIsLeftAsItWas) {
    auto compositor = make_compositor(64, 64);
    ASSERT_TRUE(compositor);
    Desktop desktop(64, 64);
    desktop.fill([](std::uint32_t x, std::uint32_t y) {
        return Rgb{static_cast<int>(x * 4), static_cast<int>(y * 4), 77};
    });
    const std::vector<std::uint8_t> before = desktop.bytes;
    PointerImage image = solid_pointer(16, 16, {1, 2, 3, 200});
    // Partly opaque and inverting at once, so the pointer alters the pixels in both ways.
    image.invert.assign(image.invert.size(), 1);
    // The first position is wholly inside. At (-8, -8) an 8 × 8 part remains, and at (56, 60) 8
    // columns by 4 rows, which exercises clipping on all four sides.
    for (const auto& [x, y] : {std::pair{5, 6}, {-8, -8}, {56, 60}}) {
        ASSERT_TRUE(compositor->compose(desktop.pixels(), PointerOverlay{&image, x, y, true, true}));
        EXPECT_EQ(desktop.bytes, before) << x << "," << y;
    }
    // The same desktop without the pointer gives the plain picture: nothing stayed drawn.
    ASSERT_TRUE(compositor->compose(desktop.pixels(), {}));
    // Pixel (6, 7) lay under the pointer at its first position. Its own colour is 6 × 4, 7 × 4 and
    // 77, giving Y of about 42.
    EXPECT_NEAR(y_at(compositor->picture(), 6, 7), luma(Rgb{24, 28, 77}), 1);
}

TEST(ComposeCpu, PointerImagesBeyondTheShapeLimitAreDrawnAndUndone) {
    // Shapes are at most 256 × 256, but an image built elsewhere may be larger.
    auto compositor = make_compositor(400, 300);
    ASSERT_TRUE(compositor);
    Desktop desktop(400, 300);
    desktop.fill([](std::uint32_t, std::uint32_t) { return grey(0); });
    const std::vector<std::uint8_t> before = desktop.bytes;
    const PointerImage big = solid_pointer(300, 280, {255, 255, 255, 255});
    ASSERT_TRUE(compositor->compose(desktop.pixels(), PointerOverlay{&big, 50, 10, true, true}));
    EXPECT_EQ(y_at(compositor->picture(), 50, 10), 235);
    // The pointer starts at (50, 10) and measures 300 × 280, so (349, 289) is its last pixel and
    // (350, 289) the first desktop pixel beyond it.
    EXPECT_EQ(y_at(compositor->picture(), 349, 289), 235);
    EXPECT_EQ(y_at(compositor->picture(), 350, 289), 16);
    EXPECT_EQ(desktop.bytes, before);
}

// Every size gets a picture of its own; a target taken before a resize keeps its picture, so an
// encoder opened on it never reads freed planes.
TEST(ComposeCpu, StreamSizeChangesMakeNewPicturesAndTargetsKeepTheOld) {
    auto compositor = make_compositor(1280, 720);
    ASSERT_TRUE(compositor);
    const FrameTarget first = compositor->frame_target();
    EXPECT_EQ(first.format(), kCpuFrameFormat);
    // The same address, not merely equal contents: the target shares the compositor's current
    // picture, so frames composed at this size reach an encoder without a copy.
    ASSERT_EQ(first.picture(), &compositor->picture());
    EXPECT_EQ(first.texture(), nullptr);
    EXPECT_EQ(first.width(), 1280u);
    // Black before the first composition, so that an early encode shows nothing odd.
    EXPECT_EQ(y_at(*first.picture(), 0, 0), 16);
    EXPECT_EQ(u_at(*first.picture(), 0, 0), 128);

    Desktop desktop(1280, 720);
    const Rgb colour{40, 160, 220};
    desktop.fill([&](std::uint32_t, std::uint32_t) { return colour; });
    struct Size {
        std::uint32_t w, h;
    };
    // Returns to 1280 × 720 after other sizes, so that reuse of the first target's picture would
    // show at the end. 1001 × 563 adds odd sizes, where the chroma planes round up to 501 columns.
    for (const Size s : {Size{1920, 1080}, Size{640, 360}, Size{1280, 720}, Size{1001, 563}}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        ASSERT_TRUE(compositor->set_stream_size(s.w, s.h));
        // Taken after the size change, because the picture from before it is no longer the one
        // being composed.
        const Picture* picture = &compositor->picture();
        EXPECT_EQ(picture->width, s.w);
        EXPECT_EQ(picture->height, s.h);
        EXPECT_GE(picture->strides[0], static_cast<int>(s.w));
        EXPECT_GE(picture->strides[1], static_cast<int>((s.w + 1) / 2));
        ASSERT_TRUE(compositor->compose(desktop.pixels(), {}));
        for (const auto& [x, y] : {std::pair{0u, 0u}, {s.w - 1, s.h - 1}, {s.w / 2, s.h / 3}}) {
            EXPECT_NEAR(y_at(*picture, x, y), luma(colour), 1);
            EXPECT_NEAR(u_at(*picture, x, y), chroma_u(colour), 1);
            EXPECT_NEAR(v_at(*picture, x, y), chroma_v(colour), 1);
        }
    }
    EXPECT_EQ(first.width(), 1280u);  // alive, and left as it was
    // Still the initial black. The colour composed since then has Y of about 135, also at this
    // target's own size, so a shared picture would be noticed.
    EXPECT_EQ(y_at(*first.picture(), 0, 0), 16);
}

// A desktop of text-like marks on gradients, hard edges and a noisy photo-like part: the
// content where two conversions differ most.
Rgb busy_colour(std::uint32_t x, std::uint32_t y) {
    // Unsigned arithmetic wraps, which mixes the coordinates into repeatable noise. The colour
    // depends on x and y alone, so desktops filled separately at the same size are identical.
    const std::uint32_t n = (x * 2654435761u) ^ (y * 40503u) ^ ((x + y) * 97u);
    if (x % 97 < 40 && y % 53 < 30)
        return Rgb{static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF), static_cast<int>((n >> 16) & 0xFF)};
    // Inside rows 5..13 of each 18, roughly a third of the pixels turn dark, which gives
    // single-pixel contrasts like those of small text.
    if ((y % 18) > 4 && (y % 18) < 14 && (n >> 7) % 3 == 0) return grey(30);
    // The gradients stay within 120..239, 90..239 and 21..200, so none of the channels wraps when
    // it is narrowed to a byte.
    return Rgb{static_cast<int>(120 + x % 120), static_cast<int>(90 + y % 150), static_cast<int>(200 - (x + y) % 180)};
}

struct Difference {
    int worst = 0;
    double mean = 0;
};

// Sizes come from the first picture, so both have to be equally large. Each plane uses its own
// stride, because two pictures of one size may be padded differently. An empty picture would make
// the mean a division by zero.
Difference plane_difference(const Picture& a, const Picture& b, int plane) {
    const std::uint32_t w = plane == 0 ? a.width : (a.width + 1) / 2;
    const std::uint32_t h = plane == 0 ? a.height : (a.height + 1) / 2;
    Difference d;
    double total = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const int delta =
                std::abs(a.planes[plane][y * a.strides[plane] + x] - b.planes[plane][y * b.strides[plane] + x]);
            d.worst = std::max(d.worst, delta);
            total += delta;
        }
    }
    d.mean = total / (static_cast<double>(w) * h);
    return d;
}

TEST(ComposeCpu, BoxConversionMatchesTheGeneralScaler) {
    // Same size and exactly half, with widths that do and do not fill the vector steps; the box
    // path must give libswscale's picture within a level or two.
    struct Case {
        std::uint32_t desktop_w, desktop_h, stream_w, stream_h;
    };
    // 1920 is a multiple of 8, while 646 leaves 6 pixels after steps of 8 and 2 after steps of 4,
    // so the code that finishes a row is compared too.
    for (const Case c :
         {Case{1920, 1080, 1920, 1080}, {3840, 2160, 1920, 1080}, {646, 362, 646, 362}, {1292, 724, 646, 362}}) {
        SCOPED_TRACE(testing::Message() << c.desktop_w << "x" << c.desktop_h << " to " << c.stream_w << "x"
                                        << c.stream_h);
        auto box = make_compositor(c.desktop_w, c.desktop_h);
        // The false turns the box conversion off, so this compositor uses the general scaler at
        // sizes where the other takes the box path.
        auto general = CpuCompositor::create(c.desktop_w, c.desktop_h, CompositorOptions{0, false});
        ASSERT_TRUE(box && general);
        ASSERT_TRUE(box->set_stream_size(c.stream_w, c.stream_h));
        ASSERT_TRUE((*general)->set_stream_size(c.stream_w, c.stream_h));
        EXPECT_TRUE(box->box_conversion());
        EXPECT_FALSE((*general)->box_conversion());
        Desktop desktop(c.desktop_w, c.desktop_h);
        desktop.fill(busy_colour);
        const PointerImage white = solid_pointer(20, 30, {255, 255, 255, 255});
        // At half size the odd position makes the pointer's edge cut through 2 × 2 blocks: column
        // 101 shares a block with column 100. Both conversions then have to average pointer and
        // desktop alike.
        const PointerOverlay pointer{&white, 101, 57, true, true};
        ASSERT_TRUE(box->compose(desktop.pixels(), pointer));
        ASSERT_TRUE((*general)->compose(desktop.pixels(), pointer));
        for (int plane = 0; plane < 3; ++plane) {
            const Difference d = plane_difference(box->picture(), (*general)->picture(), plane);
            // The two limits catch different errors: the worst value a single bad pixel, the mean
            // a small shift everywhere. One level off across a plane passes the first and fails
            // the second.
            EXPECT_LE(d.worst, 2) << "plane " << plane;
            EXPECT_LE(d.mean, 0.3) << "plane " << plane;
        }
    }
}

TEST(ComposeCpu, AChangedCompositionConvertsOnlyTheChangedParts) {
    // After a whole picture, the desktop changes in two reported rectangles and, unreported, at
    // one far pixel: the picture must follow the reported parts exactly as a whole composition
    // would, and keep the old picture elsewhere. At equal and at half size.
    struct Case {
        std::uint32_t desktop_w, desktop_h, stream_w, stream_h;
    };
    for (const Case c : {Case{640, 360, 640, 360}, {1280, 720, 640, 360}}) {
        SCOPED_TRACE(testing::Message() << c.desktop_w << " to " << c.stream_w);
        auto partial = make_compositor(c.desktop_w, c.desktop_h);
        auto whole = make_compositor(c.desktop_w, c.desktop_h);
        ASSERT_TRUE(partial && whole);
        ASSERT_TRUE(partial->set_stream_size(c.stream_w, c.stream_h));
        ASSERT_TRUE(whole->set_stream_size(c.stream_w, c.stream_h));
        Desktop desktop(c.desktop_w, c.desktop_h);
        desktop.fill(busy_colour);
        const PointerImage white = solid_pointer(16, 16, {255, 255, 255, 255});
        const PointerOverlay pointer{&white, 101, 51, true, true};
        // A new picture is composed whole even when asked for parts.
        const ImageRect typing{103, 57, 131, 71};  // odd edges, under the pointer's corner
        ASSERT_TRUE(partial->compose_changed(desktop.pixels(), pointer, std::span(&typing, 1)));
        ASSERT_TRUE(whole->compose(desktop.pixels(), pointer));
        EXPECT_EQ(plane_difference(partial->picture(), whole->picture(), 0).worst, 0);
        // Desktop pixels per stream pixel, 1 or 2. It converts between the two coordinate systems
        // below.
        const std::uint32_t f = c.desktop_w / c.stream_w;
        const std::uint32_t far_x = (c.desktop_w - 4) / f, far_y = (c.desktop_h - 4) / f;
        const int far_before = y_at(partial->picture(), far_x, far_y);

        const ImageRect changes[] = {typing, {401, 201, 433, 215}};
        for (const ImageRect& r : changes) {
            for (std::uint32_t y = r.top; y < r.bottom; ++y)
                for (std::uint32_t x = r.left; x < r.right; ++x)
                    std::memset(&desktop.bytes[y * desktop.stride + x * 4], 0, 3);
        }
        const std::size_t far = (c.desktop_h - 4) * desktop.stride + (c.desktop_w - 4) * 4;
        // Whitens B, G and R of one pixel in two successive rows and leaves X alone. At half size
        // both fall into one 2 × 2 block, so half of that block's average changes.
        std::memset(&desktop.bytes[far], 255, 3);
        std::memset(&desktop.bytes[far + desktop.stride], 255, 3);
        ASSERT_TRUE(partial->compose_changed(desktop.pixels(), pointer, changes));
        ASSERT_TRUE(whole->compose(desktop.pixels(), pointer));
        const Picture& p = partial->picture();
        for (std::uint32_t y = 0; y < c.stream_h; ++y) {
            for (std::uint32_t x = 0; x < c.stream_w; ++x) {
                // Skips the last 8 × 8 desktop pixels: the whole composition shows the unreported
                // change there and the partial one must not.
                if (x * f >= c.desktop_w - 8 && y * f >= c.desktop_h - 8) continue;
                ASSERT_EQ(y_at(p, x, y), y_at(whole->picture(), x, y)) << x << "," << y;
                ASSERT_EQ(u_at(p, x, y), u_at(whole->picture(), x, y)) << x << "," << y;
            }
        }
        // One pixel in from the corner, because at half size stream column 50 covers desktop
        // columns 100 and 101 and only the second is under the pointer. Column 51 covers 102 and
        // 103, both white.
        EXPECT_EQ(y_at(p, 101 / f + 1, 51 / f + 1), 235) << "the pointer over the change";
        EXPECT_EQ(y_at(p, far_x, far_y), far_before) << "an unreported change";
        // Changes over most of the picture, and nothing at all.
        ASSERT_TRUE(partial->compose_changed(desktop.pixels(), pointer,
                                             std::vector<ImageRect>{{0, 0, c.desktop_w, c.desktop_h - 2}}));
        EXPECT_NE(y_at(p, far_x, far_y), far_before);
        ASSERT_TRUE(partial->compose_changed(desktop.pixels(), pointer, {}));
        // By now each desktop change has been reported, so the picture equals the whole
        // composition again, and the empty list before this must not have disturbed it.
        EXPECT_EQ(plane_difference(partial->picture(), whole->picture(), 0).worst, 0);
    }
}

// Every picture pixel that differs between two pictures lies in one of the rectangles (luma,
// and chroma through its 2 × 2 block).
bool changes_cover(const Picture& before, const Picture& after, const std::vector<PictureRect>& rects) {
    const auto inside = [&](std::uint32_t x, std::uint32_t y) {
        return std::any_of(rects.begin(), rects.end(), [&](const PictureRect& r) {
            return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        });
    };
    for (std::uint32_t y = 0; y < after.height; ++y) {
        for (std::uint32_t x = 0; x < after.width; ++x) {
            const bool differs = y_at(before, x, y) != y_at(after, x, y) || u_at(before, x, y) != u_at(after, x, y) ||
                                 v_at(before, x, y) != v_at(after, x, y);
            if (differs && !inside(x, y)) return false;
        }
    }
    return true;
}

TEST(ComposeCpu, EachCompositionTellsWhatItChanged) {
    // The encoder leaves alone what a composition did not change: the rectangles must hold
    // every changed picture pixel, and anything the compositor cannot tell is the whole picture.
    struct Case {
        std::uint32_t desktop_w, desktop_h, stream_w, stream_h;
        PictureRect typing;  // the picture part of the desktop rectangle {103, 57, 131, 71}
    };
    // The desktop rectangle is scaled, then widened to even edges so that it holds whole chroma
    // blocks. At equal size 103, 57, 131, 71 becomes 102, 56, 132, 72. At half size 51.5, 28.5,
    // 65.5, 35.5 becomes 50, 28, 66, 36.
    for (const Case c : {Case{640, 360, 640, 360, {102, 56, 132, 72}}, {1280, 720, 640, 360, {50, 28, 66, 36}}}) {
        SCOPED_TRACE(testing::Message() << c.desktop_w << " to " << c.stream_w);
        auto compositor = make_compositor(c.desktop_w, c.desktop_h);
        ASSERT_TRUE(compositor);
        ASSERT_TRUE(compositor->set_stream_size(c.stream_w, c.stream_h));
        // This reference follows the compositions below and reads their change records, but only
        // until the stream size changes. The final check therefore asks for the picture again.
        const Picture& picture = compositor->picture();
        EXPECT_EQ(picture.changes.composition, 0u);
        // Before the first composition the count is 0 and the change is the whole picture, so a
        // reader that starts here takes everything.
        EXPECT_TRUE(picture.changes.whole);
        Desktop desktop(c.desktop_w, c.desktop_h);
        desktop.fill(busy_colour);
        const ImageRect typing{103, 57, 131, 71};
        ASSERT_TRUE(compositor->compose_changed(desktop.pixels(), {}, std::span(&typing, 1)));
        EXPECT_EQ(picture.changes.composition, 1u);
        EXPECT_TRUE(picture.changes.whole) << "a new picture is composed whole";

        const auto paint_black = [&](const ImageRect& r) {
            for (std::uint32_t y = r.top; y < r.bottom; ++y)
                for (std::uint32_t x = r.left; x < r.right; ++x)
                    std::memset(&desktop.bytes[y * desktop.stride + x * 4], 0, 3);
        };
        paint_black(typing);
        Picture before = picture;
        ASSERT_TRUE(compositor->compose_changed(desktop.pixels(), {}, std::span(&typing, 1)));
        EXPECT_EQ(picture.changes.composition, 2u);
        EXPECT_FALSE(picture.changes.whole);
        EXPECT_EQ(picture.changes.rects, std::vector<PictureRect>{c.typing});
        EXPECT_TRUE(changes_cover(before, picture, picture.changes.rects));

        // Converted whole (most of the picture changed), still told exactly.
        const ImageRect most{0, 0, c.desktop_w, c.desktop_h - 4};
        paint_black(most);
        before = picture;
        ASSERT_TRUE(compositor->compose_changed(desktop.pixels(), {}, std::span(&most, 1)));
        EXPECT_FALSE(picture.changes.whole);
        ASSERT_EQ(picture.changes.rects.size(), 1u);
        EXPECT_TRUE(changes_cover(before, picture, picture.changes.rects));
        ASSERT_TRUE(compositor->compose_changed(desktop.pixels(), {}, {}));
        // An empty list with whole unset means that nothing changed, which is distinct from whole
        // being set, where the rectangles are not to be relied on.
        EXPECT_FALSE(picture.changes.whole);
        EXPECT_TRUE(picture.changes.rects.empty());

        // A whole composition (the pointer moved) and the general scaler tell nothing.
        ASSERT_TRUE(compositor->compose(desktop.pixels(), {}));
        // Each successful call counts, also the one with no changes: three partial compositions,
        // the empty one and this whole one make five.
        EXPECT_EQ(picture.changes.composition, 5u);
        EXPECT_TRUE(picture.changes.whole);
        // Two columns more than half the stream width, for example 322 × 180, which is neither the
        // desktop size nor exactly half of it, so the box conversion does not apply.
        ASSERT_TRUE(compositor->set_stream_size(c.stream_w / 2 + 2, c.stream_h / 2));
        ASSERT_FALSE(compositor->box_conversion());
        ASSERT_TRUE(compositor->compose(desktop.pixels(), {}));
        // The compose call before this has already filled the new picture, so the whole flag here
        // comes from the general scaler and not from the picture being new.
        ASSERT_TRUE(compositor->compose_changed(desktop.pixels(), {}, std::span(&typing, 1)));
        EXPECT_TRUE(compositor->picture().changes.whole);
    }
}

TEST(ComposeCpu, Avx2AndSse2ConversionsGiveTheSameBytes) {
    if (!conversion_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2";
    // Picture widths around the vector steps (8 and 4 pixels), images one pixel wider (odd,
    // the last column left out), column ranges that start and end inside a vector step.
    struct Case {
        std::uint32_t image_w, image_h, picture_w, picture_h, first_column, end_column;
    };
    std::vector<Case> cases;
    for (std::uint32_t w : {2u, 4u, 6u, 8u, 10u, 12u, 14u, 16u, 18u, 22u, 30u, 34u, 62u, 66u, 1920u}) {
        cases.push_back({w, 6, w, 6, 0, w});
        cases.push_back({w + 1, 7, w, 6, 0, w});
        cases.push_back({2 * w, 12, w, 6, 0, w});
        cases.push_back({2 * w + 1, 13, w, 6, 0, w});
        // Starts two columns in and stops four before the end. Width 14 is the smallest used,
        // leaving columns 2..9, a full step of 8 that begins off the step grid.
        if (w >= 14) cases.push_back({w + 1, 6, w, 6, 2, w - 4});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image_w << "x" << c.image_h << " to " << c.picture_w << ", columns "
                                        << c.first_column << "-" << c.end_column);
        Desktop desktop(c.image_w, c.image_h, 12);
        // Seeded from the case, so a failure repeats with the same bytes. The seed must not be
        // zero, since the shifts and xors below would then produce zeros forever; image_w is at
        // least 3 - 1 = 2, which rules that out.
        std::uint32_t state = c.image_w * 7919u + c.first_column;
        for (auto& byte : desktop.bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<std::uint8_t>(state);
        }
        const BgrxImage image{desktop.bytes.data(), c.image_w, c.image_h, desktop.stride};
        // An odd extra column does not alter the choice: 2w + 1 still counts as two pixels per
        // picture pixel, and w + 1 stays at one, since w is at least 2.
        const BoxFactor factor = c.image_w >= 2 * c.picture_w ? BoxFactor::Two : BoxFactor::One;
        const auto convert = [&](ConversionPath path) {
            Picture picture;
            picture.width = c.picture_w;
            picture.height = c.picture_h;
            const int luma_stride = static_cast<int>(c.picture_w + 16),
                      chroma_stride = static_cast<int>(c.picture_w / 2 + 8);
            picture.strides = {luma_stride, chroma_stride, chroma_stride};
            const std::size_t luma = std::size_t(luma_stride) * c.picture_h,
                              chroma = std::size_t(chroma_stride) * c.picture_h / 2;
            // The planes are wider than the picture, and the gaps hold 0xEE. The whole storage is
            // returned and compared, so a path that writes past the row end or outside the column
            // range differently from the other is found as well.
            picture.storage.assign(luma + 2 * chroma, 0xEE);
            picture.planes = {picture.storage.data(), picture.storage.data() + luma,
                              picture.storage.data() + luma + chroma};
            convert_box(image, factor, picture, 0, c.picture_h, c.first_column, c.end_column, path);
            return picture.storage;
        };
        const auto best = convert(ConversionPath::Best);
        const auto sse2 = convert(ConversionPath::Sse2);
        ASSERT_EQ(best, sse2);
    }
}

TEST(ComposeCpu, OtherSizesKeepTheGeneralScaler) {
    auto compositor = make_compositor(1920, 1080);
    ASSERT_TRUE(compositor);
    struct Case {
        std::uint32_t w, h;
        bool box;
    };
    // The box conversion needs the same ratio, 1 or 2, in both directions: 961 × 540 and 960 × 541
    // each miss it by one pixel in one direction. Enlarging to 3840 × 2160 does not qualify
    // either.
    for (const Case c : {Case{1920, 1080, true},
                         {960, 540, true},
                         {1280, 720, false},
                         {961, 540, false},
                         {960, 541, false},
                         {3840, 2160, false}}) {
        ASSERT_TRUE(compositor->set_stream_size(c.w, c.h));
        EXPECT_EQ(compositor->box_conversion(), c.box) << c.w << "x" << c.h;
    }
    // 1921 x 1081 starts at 1920 x 1080, its odd column and row cropped: the box conversion.
    auto odd = make_compositor(1921, 1081);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->stream_width(), 1920u);
    EXPECT_EQ(odd->stream_height(), 1080u);
    EXPECT_TRUE(odd->box_conversion());
}

// Bytes that end exactly where an inaccessible page begins: a read past the end faults.
class GuardedBytes {
public:
    // Rounds the size up to whole pages, adds one page without access and places the bytes at the
    // end of the data pages. With 4096-byte pages, 1365 × 767 × 4 = 4187820 bytes take 1023 pages
    // and start at offset 2388. If the mapping fails, data() stays null, so the caller has to
    // check it before use.
    explicit GuardedBytes(const std::vector<std::uint8_t>& bytes) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        data_pages_ = (bytes.size() + page - 1) / page * page;
        length_ = data_pages_ + page;
        void* mapped = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(mapped);
        mprotect(base_ + data_pages_, page, PROT_NONE);
        data_ = base_ + data_pages_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() {
        if (base_) munmap(base_, length_);
    }
    std::uint8_t* data() const { return data_; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t data_pages_ = 0;
    std::size_t length_ = 0;
};

TEST(ComposeCpu, OddDesktopSizes) {
    // 1365 × 767: odd sizes, rows that are no multiple of the vector width, odd chroma counts;
    // no row padding and a guard page right after the last pixel, so that the scaler's vector
    // code reading past the end of the image would fault.
    auto compositor = make_compositor(1365, 767);
    ASSERT_TRUE(compositor);
    Desktop desktop(1365, 767, 0);
    desktop.fill([](std::uint32_t x, std::uint32_t) { return grey(x < 683 ? 255 : 0); });
    const GuardedBytes guarded(desktop.bytes);
    ASSERT_NE(guarded.data(), nullptr);
    // Keeps the desktop's size and stride and swaps only the address, so the compositor reads the
    // guarded copy. That copy was made after the fill and does not follow later changes.
    DesktopPixels pixels = desktop.pixels();
    pixels.data = guarded.data();
    ASSERT_TRUE(compositor->compose(pixels, {}));
    ASSERT_EQ(compositor->picture().width, 1364u);  // the odd column and row cropped
    ASSERT_EQ(compositor->picture().height, 766u);
    EXPECT_EQ(y_at(compositor->picture(), 0, 765), 235);
    EXPECT_EQ(y_at(compositor->picture(), 1363, 765), 16);
    EXPECT_NEAR(u_at(compositor->picture(), 1363, 765), 128, 1);
    // Odd stream sizes set directly are kept as asked, one smaller and one larger than the
    // desktop. Neither is the cropped 1364 × 766 or half of it, so the guard page is tested
    // against the general scaler too.
    for (const auto& [w, h] : {std::pair{683u, 383u}, {1921u, 1081u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        ASSERT_TRUE(compositor->set_stream_size(w, h));
        ASSERT_TRUE(compositor->compose(pixels, {}));
        EXPECT_NEAR(y_at(compositor->picture(), 0, h - 1), 235, 1);
        EXPECT_NEAR(y_at(compositor->picture(), w - 1, h - 1), 16, 1);
    }
}

// Odd desktops stream at even sizes (4:2:0 encoders refuse "width not divisible by 2"): the
// odd last column and row are cropped, not scaled in, so every other pixel keeps its place
// (a sharp edge stays sharp) and the cropped ones never show, with both conversions.
TEST(ComposeCpu, AnOddLastColumnAndRowAreCroppedNotScaled) {
    struct Case {
        std::uint32_t w, h, edge;
    };
    for (const bool box : {true, false}) {
        // The second case is about the smallest picture possible: 2 × 3 crops to 2 × 2, a single
        // chroma block with the edge running through it. Its width is even, so only the row is
        // cropped.
        for (const Case c : {Case{1001, 601, 500}, Case{2, 3, 1}}) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (box ? " box" : " libswscale"));
            CompositorOptions options;
            options.box_conversion = box;
            auto made = CpuCompositor::create(c.w, c.h, options);
            ASSERT_TRUE(made) << made.error().message;
            CpuCompositor& compositor = **made;
            const StreamSize size = stream_size(c.w, c.h, 0);
            ASSERT_TRUE(compositor.set_stream_size(size.width, size.height));
            // Clearing the lowest bit rounds down to even: 1001 becomes 1000, 3 becomes 2, and 2
            // stays as it is.
            ASSERT_EQ(compositor.stream_width(), c.w & ~1u);
            ASSERT_EQ(compositor.stream_height(), c.h & ~1u);
            EXPECT_EQ(compositor.box_conversion(), box);
            // White left of the edge, black right of it; the odd column and row white.
            Desktop desktop(c.w, c.h, 0);
            desktop.fill([&](std::uint32_t x, std::uint32_t y) {
                // The cropped column and row are white beside black pixels, so if they were
                // blended in, the last kept pixels would rise above 16.
                const bool cropped = (c.w % 2 == 1 && x == c.w - 1) || (c.h % 2 == 1 && y == c.h - 1);
                return grey(x < c.edge || cropped ? 255 : 0);
            });
            ASSERT_TRUE(compositor.compose(desktop.pixels(), {}));
            const Picture& picture = compositor.picture();
            EXPECT_EQ(picture.width % 2, 0u);
            EXPECT_EQ(picture.height % 2, 0u);
            for (std::uint32_t y = 0; y < picture.height; ++y) {
                for (std::uint32_t x = 0; x < picture.width; ++x) {
                    // Exact on both sides of the edge: squeezing 1001 columns into 1000 would
                    // leave intermediate levels around it.
                    ASSERT_EQ(y_at(picture, x, y), x < c.edge ? 235 : 16) << x << "," << y;
                }
            }
        }
    }
}

TEST(ComposeCpu, RefusesMismatchedImagesAndSizes) {
    EXPECT_FALSE(CpuCompositor::create(0, 1080));
    auto compositor = make_compositor(64, 32);
    ASSERT_TRUE(compositor);
    EXPECT_FALSE(compositor->set_stream_size(0, 10));
    EXPECT_EQ(compositor->stream_width(), 64u) << "a refused size leaves the picture as it was";

    Desktop smaller(32, 32);
    // An image of another size is refused rather than scaled, and the message names both sizes.
    const auto wrong_size = compositor->compose(smaller.pixels(), {});
    ASSERT_FALSE(wrong_size);
    EXPECT_EQ(wrong_size.error().message, "desktop image 32x32 does not match the desktop 64x32");

    Desktop desktop(64, 32);
    DesktopPixels short_rows = desktop.pixels();
    // A row of 64 pixels needs 256 bytes, and 252 would make each row overlap the next by one
    // pixel.
    short_rows.stride = 64 * 4 - 4;
    EXPECT_FALSE(compositor->compose(short_rows, {}));
    DesktopPixels no_pixels = desktop.pixels();
    no_pixels.data = nullptr;
    EXPECT_FALSE(compositor->compose(no_pixels, {}));
}

}  // namespace
}  // namespace veilcast
