// The snapshot (--snapshot f.bmp): one composed picture, pointer included, written as a 32-bit
// top-down BMP file. The picture is read back from the compositor's output: the Direct3D 11
// target texture on Windows, the CPU picture (YUV 4:2:0, converted back to B G R) on Linux.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "video/service_config.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "video/bench.hpp"
#include "video/capture.hpp"
#include "encoder/frame_target.hpp"

namespace veilcast {

// Rows of B G R A pixels, top to bottom.
struct BgraImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // bytes per row, at least width × 4
    Bytes pixels;
};

inline constexpr std::size_t kBmpHeaderSize = 54;

// The 54-byte header of a width × height, 32 bits per pixel, top-down (negative height) BMP.
std::array<std::uint8_t, kBmpHeaderSize> bmp_header(std::uint32_t width, std::uint32_t height);

// The CPU picture as B G R A: copied when it is B G R A already; YUV 4:2:0 is converted with
// the inverse of BT.709 limited range (each chroma sample covers 2 × 2 pixels), alpha 255.
BgraImage bgra_from_picture(const Picture& picture);

// "pointer visible={true|false} at ({x}, {y}) shape {w}x{h} type {type}"
std::string snapshot_pointer_line(const PointerState& pointer);

// Platform: the pointer position in desktop coordinates, and moving the pointer there (the
// duplication on Windows reports the pointer only once it moved). Failures are ignored.
struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
std::optional<ScreenPoint> read_pointer_position();
void move_pointer(ScreenPoint point);

// Platform: the composed picture of the capture, read back from the GPU where it lives there.
Result<BgraImage> read_composed_picture(DesktopCapture& capture);

struct SnapshotBackends {
    std::function<Result<std::unique_ptr<DesktopCapture>>(std::size_t index)> open_capture = &veilcast::open_capture;
    std::function<std::optional<ScreenPoint>()> read_pointer = &read_pointer_position;
    std::function<void(ScreenPoint)> move_pointer = &veilcast::move_pointer;
    std::function<Result<BgraImage>(DesktopCapture&)> read_picture = &read_composed_picture;
    std::function<Instant()> clock = &veilcast::now;
    LineOut print = &print_line;
};

// Captures `monitor_index` (at the stream size of `fixed_width` when set), nudges the pointer
// so that its shape is known, composes, prints the pointer line, writes the bitmap and prints
// "wrote {path}".
Status write_snapshot(const ServiceConfig& config, const std::string& path, const SnapshotBackends& backends = {});

}  // namespace veilcast
