// An output's transform (rotation and mirroring, as wl_output numbers them) between the
// picture a compositor hands out for that output (its buffer, as scanned out) and the desktop
// as the user sees it, upright. A buffer is the upright picture first mirrored around the
// vertical axis (the flipped transforms), then turned counter-clockwise by the transform's
// quarter turns; a buffer marked y-inverted has its rows upside down besides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/compose_cpu.hpp"

namespace veilcast {

enum class OutputTransform : std::uint8_t {
    Normal = 0,
    Rotated90,
    Rotated180,
    Rotated270,
    Flipped,
    Flipped90,
    Flipped180,
    Flipped270
};

struct PixelPoint {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const PixelPoint&) const = default;
};

struct OutputGeometry {
    OutputTransform transform = OutputTransform::Normal;
    bool y_invert = false;
    std::uint32_t upright_width = 0;  // the desktop as the user sees it
    std::uint32_t upright_height = 0;

    bool swaps_axes() const { return (static_cast<unsigned>(transform) & 1u) != 0; }
    std::uint32_t buffer_width() const { return swaps_axes() ? upright_height : upright_width; }
    std::uint32_t buffer_height() const { return swaps_axes() ? upright_width : upright_height; }
    bool identity() const { return transform == OutputTransform::Normal && !y_invert; }
};

// The geometry of a buffer of this size under this transform.
OutputGeometry output_geometry(OutputTransform transform, bool y_invert, std::uint32_t buffer_width,
                               std::uint32_t buffer_height);

// Where an upright pixel lies in the buffer, and back.
PixelPoint buffer_point(const OutputGeometry& geometry, PixelPoint upright);
PixelPoint upright_point(const OutputGeometry& geometry, PixelPoint buffer);

// The upright rectangle that covers a rectangle of the buffer (clipped to the buffer).
ImageRect upright_rect(const OutputGeometry& geometry, ImageRect buffer);

// Copies the buffer pixels of one upright rectangle into the upright image, turned upright.
// 32-bit pixels; strides in bytes.
void copy_upright(const OutputGeometry& geometry, const std::uint8_t* buffer, std::size_t buffer_stride,
                  std::uint8_t* upright, std::size_t upright_stride, ImageRect rect);

}  // namespace veilcast
