// The snapshot: the bitmap header, the picture read back from the CPU compositor's YUV picture,
// and the whole run over a fake capture.
#include "video/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "support/temp_dir.hpp"
#include "video/session_fakes.hpp"
#ifndef _WIN32
#include "platform/linux/compose_cpu.hpp"
#endif

namespace veilcast {
namespace {

using namespace std::chrono_literals;

// The first 14 bytes are the file header and the next 40 the information header, so every
// multi-byte field is little-endian and sits at a fixed offset.
TEST(SnapshotBmp, HeaderOfATwoByTwoPicture) {
    const std::array<std::uint8_t, 54> expected{
        'B',  'M',  70,   0,    0, 0,  // file size 2 × 2 × 4 + 54
        0,    0,    0,    0,           // reserved
        54,   0,    0,    0,           // pixel data offset
        40,   0,    0,    0,           // information header size
        2,    0,    0,    0,           // width
        0xFE, 0xFF, 0xFF, 0xFF,        // height −2: top-down rows
        1,    0,                       // planes
        32,   0,                       // bits per pixel
        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(bmp_header(2, 2), expected);
    // The 2 × 2 fields fit in their low byte, so a larger size checks the others too: 1920 × 1080
    // × 4 + 54 = 8,294,454 at offset 2, and the height at 22, which is 14 + 8. The height is read
    // unsigned and cast back to get its sign.
    const auto large = bmp_header(1920, 1080);
    EXPECT_EQ(load_u32le(large.data() + 2), 8'294'454u);
    EXPECT_EQ(static_cast<std::int32_t>(load_u32le(large.data() + 22)), -1080);
}

// A picture of one colour in YUV 4:2:0, planes padded beyond their width like the encoder's.
Picture yuv_picture(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    Picture picture;
    picture.format = PixelFormat::Yuv420p;
    picture.width = width;
    picture.height = height;
    // Chroma sizes round up so that an odd last column or row still has a sample. A 3 × 3 picture
    // gets strides 19 and 18 and two chroma rows, 57 + 2 × 36 = 129 bytes in all, with the planes
    // at 0, 57 and 93.
    const int luma_stride = static_cast<int>(width) + 16;
    const int chroma_stride = static_cast<int>((width + 1) / 2) + 16;
    const std::size_t chroma_rows = (height + 1) / 2;
    picture.storage.resize(static_cast<std::size_t>(luma_stride) * height + 2 * chroma_stride * chroma_rows);
    std::uint8_t* base = picture.storage.data();
    // The planes point into storage, so it must have its final size by now; a later resize could
    // move the buffer and leave them dangling.
    picture.planes = {base, base + static_cast<std::size_t>(luma_stride) * height,
                      base + static_cast<std::size_t>(luma_stride) * height + chroma_stride * chroma_rows};
    picture.strides = {luma_stride, chroma_stride, chroma_stride};
    // The planes lie back to back, so the start of one ends the fill of the one before. The row
    // padding takes the same value as the samples.
    std::fill(picture.planes[0], picture.planes[1], y);
    std::fill(picture.planes[1], picture.planes[2], u);
    std::fill(picture.planes[2], base + picture.storage.size(), v);
    return picture;
}

TEST(SnapshotPicture, Bt709LimitedRangeBackToBgr) {
    struct Case {
        std::uint8_t y, u, v;
        std::array<int, 3> bgr;
    };
    // Grey shows the luma scaling: (126 − 16) × 255 / 219 is about 128. The colours were rounded
    // to whole YUV values, so green comes back with a blue of about 1, which is why the check
    // below allows a difference of 2.
    const Case cases[] = {
        {235, 128, 128, {255, 255, 255}}, {16, 128, 128, {0, 0, 0}},
        {126, 128, 128, {128, 128, 128}}, {63, 102, 240, {0, 0, 255}},  // red
        {173, 42, 26, {0, 255, 0}},                                     // green
        {32, 240, 118, {255, 0, 0}},                                    // blue
        {255, 128, 128, {255, 255, 255}},                               // beyond the limited range: clamped
        {0, 128, 128, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // With an odd size, the last column and row use chroma samples that cover less than a full
        // 2 × 2 block. The stride of 12 is exactly 3 × 4, so one running pixel index can cross the
        // rows.
        const BgraImage image = bgra_from_picture(yuv_picture(3, 3, c.y, c.u, c.v));
        ASSERT_EQ(image.width, 3u);
        ASSERT_EQ(image.stride, 12u);
        for (std::size_t pixel = 0; pixel < 9; ++pixel) {
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_NEAR(image.pixels[4 * pixel + channel], c.bgr[channel], 2)
                    << "Y" << int(c.y) << " U" << int(c.u) << " V" << int(c.v) << " channel " << channel;
            }
            EXPECT_EQ(image.pixels[4 * pixel + 3], 255);
        }
    }
}

TEST(SnapshotPicture, EachChromaSampleCoversTwoByTwoPixels) {
    Picture picture = yuv_picture(4, 2, 126, 128, 128);
    // The picture has a single chroma row of two samples, so this V value belongs to columns 2 and
    // 3 of both rows. Red there exceeds 255 and is clamped, while column 1 must stay at exactly
    // 128, which blending between neighbouring samples would break.
    picture.planes[2][1] = 240;  // the right half is reddish
    const BgraImage image = bgra_from_picture(picture);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint8_t red = image.pixels[image.stride * y + 4 * x + 2];
            if (x < 2)
                EXPECT_EQ(red, 128) << x << "," << y;
            else
                EXPECT_GT(red, 200) << x << "," << y;
        }
    }
}

TEST(SnapshotPicture, ABgraPictureIsCopied) {
    Picture picture;
    picture.format = PixelFormat::Bgra;
    picture.width = 2;
    picture.height = 1;
    // Two pixels take 8 of the 10 bytes in the row, and the two 0xEE bytes must not reach the
    // result. The fourth byte of each pixel is kept as it is, unlike the 255 that a YUV picture
    // gets.
    picture.storage = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE};  // a padded row
    picture.planes = {picture.storage.data(), nullptr, nullptr};
    picture.strides = {10, 0, 0};
    EXPECT_EQ(bgra_from_picture(picture).pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

#ifndef _WIN32
TEST(SnapshotPicture, TheCpuCompositorsPictureComesBackAsItsDesktop) {
    auto compositor = CpuCompositor::create(8, 4);
    ASSERT_TRUE(compositor.ok()) << compositor.error().message;
    std::vector<std::uint8_t> desktop(8 * 4 * 4);
    // One flat colour loses nothing when chroma is shared between pixels, so only the rounding to
    // YUV and back remains, within the tolerance of 3 below.
    for (std::size_t i = 0; i < desktop.size(); i += 4) {
        desktop[i] = 40;
        desktop[i + 1] = 120;
        desktop[i + 2] = 200;
    }
    ASSERT_TRUE((*compositor)->compose(DesktopPixels{desktop.data(), 8, 4, 32}, PointerOverlay{}).ok());
    const BgraImage image = bgra_from_picture((*compositor)->picture());
    ASSERT_EQ(image.width, 8u);
    ASSERT_EQ(image.height, 4u);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        EXPECT_NEAR(image.pixels[i], 40, 3);
        EXPECT_NEAR(image.pixels[i + 1], 120, 3);
        EXPECT_NEAR(image.pixels[i + 2], 200, 3);
    }
}
#endif

TEST(SnapshotRun, WritesTheComposedPictureAtTheStreamSize) {
    test::TempDir dir;
    test::FakeClock clock;
    test::CaptureLog capture_log;
    // FakeCapture records the timeout before it calls this, so back() is the current one. Each
    // acquisition thus uses up its whole timeout, and nothing else moves this clock, so the test
    // waits no real time.
    capture_log.on_acquire = [&] { clock.advance(std::chrono::milliseconds(capture_log.timeouts.back())); };
    capture_log.pointer.visible = true;
    capture_log.pointer.x = 3;
    capture_log.pointer.y = 4;
    capture_log.pointer.shape_info.width = 32;
    capture_log.pointer.shape_info.height = 32;
    capture_log.pointer.shape_info.type = 2;
    std::vector<std::string> lines;
    std::vector<std::pair<int, int>> moves;

    SnapshotBackends backends;
    // The desktop is 2560 × 1440, so the fixed width of 1920 set below must give a height of 1440
    // × 1920 / 2560 = 1080.
    backends.open_capture = [&](std::size_t index) -> Result<std::unique_ptr<DesktopCapture>> {
        EXPECT_EQ(index, 1u);
        return std::unique_ptr<DesktopCapture>(
            std::make_unique<test::FakeCapture>(test::monitor_at("MAIN", 0, 0, 2560, 1440), capture_log));
    };
    backends.read_pointer = [] { return std::optional<ScreenPoint>(ScreenPoint{500, 300}); };
    backends.move_pointer = [&](ScreenPoint p) { moves.emplace_back(p.x, p.y); };
    backends.read_picture = [&](const DesktopCapture& capture) -> Result<BgraImage> {
        EXPECT_EQ(capture_log.composed, 1);  // read after the composition
        BgraImage image;
        image.width = capture.stream_width();
        image.height = capture.stream_height();
        image.stride = image.width * 4 + 64;  // a mapped row pitch wider than the row
        // The padding keeps 0x55 while the pixel bytes get (x + y) modulo 256, so a byte in the
        // file tells which row and column it came from.
        image.pixels.assign(image.stride * image.height, 0x55);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width * 4; ++x) {
                image.pixels[image.stride * y + x] = static_cast<std::uint8_t>(x + y);
            }
        }
        return image;
    };
    // The returned function refers to the FakeClock itself, so the clock must outlive the
    // backends.
    backends.clock = clock.function();
    backends.print = [&](std::string_view line) { lines.emplace_back(line); };

    ServiceConfig config;
    config.monitor_index = 1;
    config.fixed_width = 1920;
    const std::string path = dir.file("shot.bmp");
    const Status done = write_snapshot(config, path, backends);
    ASSERT_TRUE(done.ok()) << done.error().message;

    EXPECT_EQ(capture_log.resizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1920, 1080}}));
    // The pointer is nudged one pixel to the right and then put back where read_pointer found it.
    EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{501, 300}, {500, 300}}));
    // 300 ms of 50 ms acquisitions, then one of 100 ms after the pointer went back.
    EXPECT_EQ(capture_log.timeouts, (std::vector<std::uint32_t>{50, 50, 50, 50, 50, 50, 100}));
    // The position printed is the one the capture reports, (3, 4), not the (500, 300) from
    // read_pointer.
    EXPECT_EQ(lines, (std::vector<std::string>{"pointer visible=true at (3, 4) shape 32x32 type 2", "wrote " + path}));
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(bytes->size(), 8'294'454u);
    const auto header = bmp_header(1920, 1080);
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 54), Bytes(header.begin(), header.end()));
    // Row 1 starts right after row 0: the padding of the mapped rows is not written.
    EXPECT_EQ((*bytes)[54 + 1920 * 4], 1);
    // Row 2, byte 10 holds 2 + 10 = 12. The last byte checks the far corner: 7679 + 1079 = 8758,
    // which is 54 modulo 256.
    EXPECT_EQ((*bytes)[54 + 1920 * 4 * 2 + 10], 12);
    EXPECT_EQ(bytes->back(), static_cast<std::uint8_t>(1920 * 4 - 1 + 1079));
}

TEST(SnapshotRun, ACaptureErrorEndsItWithoutAFile) {
    test::TempDir dir;
    SnapshotBackends backends;
    backends.open_capture = [](std::size_t) -> Result<std::unique_ptr<DesktopCapture>> {
        return make_error("monitor index not found");
    };
    const Status done = write_snapshot(ServiceConfig{}, dir.file("shot.bmp"), backends);
    // The error of open_capture must come through with its text unchanged, and not even an empty
    // file may be left at the path.
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, "monitor index not found");
    EXPECT_FALSE(file_exists(dir.file("shot.bmp")));
}

}  // namespace
}  // namespace veilcast
