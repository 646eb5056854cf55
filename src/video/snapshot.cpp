/*
 * Takes one picture of a monitor and writes it out as a bitmap. write_snapshot drives the steps in
 * order: open the capture, resize it if asked, nudge the pointer and put it back, compose, read
 * the picture back, then write header and rows. The first step that returns an error ends the run
 * with it. The helpers keep no state: bgra_from_picture turns a CPU picture into packed BgraImage
 * rows, and bmp_header describes such rows to a reader of the file.
 */
#include "video/snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "video/output_file.hpp"
#include "video/stream_rules.hpp"

namespace veilcast {

namespace {

// Rounds first, then clamps: the colour conversion can leave 0..255, and a result of 280.6 becomes
// 281 and then 255 instead of wrapping in the cast.
std::uint8_t to_byte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

}  // namespace

std::array<std::uint8_t, kBmpHeaderSize> bmp_header(std::uint32_t width, std::uint32_t height) {
    std::array<std::uint8_t, kBmpHeaderSize> header{};
    std::uint8_t* p = header.data();
    p[0] = 'B';
    p[1] = 'M';
    // Size of the whole file: 1920 × 1080 gives 8 294 400 + 54 = 8 294 454 bytes.
    store_u32le(p + 2, static_cast<std::uint32_t>(std::uint64_t{width} * height * 4 + kBmpHeaderSize));
    store_u32le(p + 10, static_cast<std::uint32_t>(kBmpHeaderSize));  // offset of the pixels
    store_u32le(p + 14, 40);                                          // information header
    store_u32le(p + 18, width);
    // A negative height: rows are stored top to bottom.
    store_u32le(p + 22, static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));
    store_u16le(p + 26, 1);   // planes
    store_u16le(p + 28, 32);  // bits per pixel
    // Compression, image size, resolutions and colour counts stay 0.
    return header;
}

BgraImage bgra_from_picture(const Picture& picture) {
    BgraImage image;
    image.width = picture.width;
    image.height = picture.height;
    image.stride = std::size_t{picture.width} * 4;
    image.pixels.resize(image.stride * picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        std::uint8_t* out = image.pixels.data() + image.stride * y;
        if (picture.format == PixelFormat::Bgra) {
            // The source's stride need not equal the packed output stride, so rows are copied one
            // at a time.
            const std::uint8_t* row = picture.planes[0] + static_cast<std::ptrdiff_t>(picture.strides[0]) * y;
            std::copy(row, row + image.stride, out);
            continue;
        }
        const std::uint8_t* luma = picture.planes[0] + static_cast<std::ptrdiff_t>(picture.strides[0]) * y;
        // Two picture rows share one chroma row: rows 6 and 7 both read chroma row 3. Columns pair
        // up the same way through x / 2.
        const std::uint8_t* cb = picture.planes[1] + static_cast<std::ptrdiff_t>(picture.strides[1]) * (y / 2);
        const std::uint8_t* cr = picture.planes[2] + static_cast<std::ptrdiff_t>(picture.strides[2]) * (y / 2);
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // BT.709, limited range: Y 16..235, Cb and Cr 16..240 around 128.
            const double l = (luma[x] - 16) * (255.0 / 219.0);
            const double u = (cb[x / 2] - 128) * (255.0 / 224.0);
            const double v = (cr[x / 2] - 128) * (255.0 / 224.0);
            // With neutral chroma (128) all three channels equal l: Y 16 gives 0 and Y 235 gives
            // 219 × 255 / 219 = 255.
            out[4 * x + 0] = to_byte(l + 1.8556 * u);
            out[4 * x + 1] = to_byte(l - 0.18732 * u - 0.46812 * v);
            out[4 * x + 2] = to_byte(l + 1.5748 * v);
            out[4 * x + 3] = 255;
        }
    }
    return image;
}

std::string snapshot_pointer_line(const PointerState& pointer) {
    return format("pointer visible={} at ({}, {}) shape {}x{} type {}", pointer.visible, pointer.x, pointer.y,
                  pointer.shape_info.width, pointer.shape_info.height, pointer.shape_info.type);
}

Status write_snapshot(const ServiceConfig& config, const std::string& path, const SnapshotBackends& backends) {
    auto opened = backends.open_capture(config.monitor_index);
    if (!opened) return std::move(opened).take_error();
    // The capture stays owned by opened; this reference is valid only as long as that is.
    DesktopCapture& capture = **opened;
    if (config.fixed_width != 0) {
        const StreamSize size = stream_size(capture.desktop_width(), capture.desktop_height(), config.fixed_width);
        if (auto resized = capture.set_stream_size(size.width, size.height); !resized) return resized;
    }

    // A pointer that moved is reported with its shape; it goes back where it was afterwards.
    const std::optional<ScreenPoint> pointer = backends.read_pointer();
    if (pointer) backends.move_pointer(ScreenPoint{pointer->x + 1, pointer->y});
    // The loop acquires at least once and goes on for about 300 ms, which gives the nudge time to
    // be reported.
    const Instant until = backends.clock() + std::chrono::milliseconds(300);
    do {
        if (auto acquired = acquire_change(capture, 50); !acquired) {
            return std::move(acquired).take_error();
        }
    } while (backends.clock() < until);
    if (pointer) backends.move_pointer(*pointer);
    // One more acquire after the pointer went back, so that its restored position can be picked up
    // before composing.
    if (auto acquired = acquire_change(capture, 100); !acquired) return std::move(acquired).take_error();
    if (auto composed = capture.compose_frame(); !composed) return composed;
    backends.print(snapshot_pointer_line(capture.pointer()));

    auto image = backends.read_picture(capture);
    if (!image) return std::move(image).take_error();
    // The file is created only once the picture is in hand, so a failed capture does not touch the
    // path.
    auto file = OutputFile::create(path);
    if (!file) return std::move(file).take_error();
    const auto header = bmp_header(image->width, image->height);
    if (auto written = file->write(header); !written) return written;
    // Bytes beyond width × 4 in a row are padding of the image and stay out of the file; BMP rows
    // of 32-bit pixels need none.
    const std::size_t row_bytes = std::size_t{image->width} * 4;
    for (std::uint32_t y = 0; y < image->height; ++y) {
        const ByteView row(image->pixels.data() + image->stride * y, row_bytes);
        if (auto written = file->write(row); !written) return written;
    }
    if (auto flushed = file->flush(); !flushed) return flushed;
    backends.print(format("wrote {}", path));
    return {};
}

}  // namespace veilcast
