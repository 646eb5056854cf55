/*
 * Converts positions, rectangles and pixels between an output's buffer and the upright desktop.
 * buffer_point applies mirror, quarter turns and row inversion in that order; upright_point undoes
 * them in reverse, so a change to one needs its counterpart in the other. Rectangles are
 * half-open: right and bottom lie one past the last pixel.
 */
#include "platform/linux/output_transform.hpp"

#include <algorithm>
#include <cstring>

namespace veilcast {

namespace {

// Values 4 to 7 are mirrored and the low two bits count the turns: Flipped90 (5) is a mirror plus
// one turn.
bool flipped(OutputTransform t) { return static_cast<unsigned>(t) >= 4; }
unsigned quarter_turns(OutputTransform t) { return static_cast<unsigned>(t) & 3u; }

}  // namespace

OutputGeometry output_geometry(OutputTransform transform, bool y_invert, std::uint32_t buffer_width,
                               std::uint32_t buffer_height) {
    OutputGeometry geometry{transform, y_invert, buffer_width, buffer_height};
    if (geometry.swaps_axes()) std::swap(geometry.upright_width, geometry.upright_height);
    return geometry;
}

// p must lie inside the upright size, or the unsigned subtractions wrap. w and h are swapped with
// each turn, so h ends as the buffer height that the row inversion needs. With Rotated90 and a
// 1920x1080 desktop, (1919, 0) maps to (0, 0).
PixelPoint buffer_point(const OutputGeometry& g, PixelPoint p) {
    std::uint32_t w = g.upright_width;
    std::uint32_t h = g.upright_height;
    if (flipped(g.transform)) p.x = w - 1 - p.x;
    for (unsigned turn = 0; turn < quarter_turns(g.transform); ++turn) {
        // A quarter turn counter-clockwise: the top-right corner becomes the top-left one.
        p = PixelPoint{p.y, w - 1 - p.x};
        std::swap(w, h);
    }
    if (g.y_invert) p.y = h - 1 - p.y;
    return p;
}

PixelPoint upright_point(const OutputGeometry& g, PixelPoint p) {
    std::uint32_t w = g.buffer_width();
    std::uint32_t h = g.buffer_height();
    if (g.y_invert) p.y = h - 1 - p.y;
    for (unsigned turn = 0; turn < quarter_turns(g.transform); ++turn) {
        // A quarter turn clockwise, undoing one counter-clockwise.
        p = PixelPoint{h - 1 - p.y, p.x};
        std::swap(w, h);
    }
    if (flipped(g.transform)) p.x = w - 1 - p.x;
    return p;
}

ImageRect upright_rect(const OutputGeometry& g, ImageRect r) {
    r.right = std::min(r.right, g.buffer_width());
    r.bottom = std::min(r.bottom, g.buffer_height());
    if (r.left >= r.right || r.top >= r.bottom) return ImageRect{};
    // Maps the first and last pixels inside the rectangle, then adds 1 to return to exclusive
    // edges. On that same desktop, buffer columns 0-9 and rows 0-19 become upright columns
    // 1900-1919 and rows 0-9.
    const PixelPoint a = upright_point(g, PixelPoint{r.left, r.top});
    const PixelPoint b = upright_point(g, PixelPoint{r.right - 1, r.bottom - 1});
    return ImageRect{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1};
}

void copy_upright(const OutputGeometry& g, const std::uint8_t* buffer, std::size_t buffer_stride, std::uint8_t* upright,
                  std::size_t upright_stride, ImageRect r) {
    r.right = std::min(r.right, g.upright_width);
    r.bottom = std::min(r.bottom, g.upright_height);
    if (r.left >= r.right || r.top >= r.bottom) return;
    if (g.identity()) {
        const std::size_t bytes = std::size_t{r.right - r.left} * 4;
        for (std::uint32_t y = r.top; y < r.bottom; ++y) {
            std::memcpy(upright + upright_stride * y + std::size_t{r.left} * 4,
                        buffer + buffer_stride * y + std::size_t{r.left} * 4, bytes);
        }
        return;
    }
    // Along an upright row the buffer position moves by a fixed step: one pixel sideways or one
    // row, either way.
    const PixelPoint first = buffer_point(g, PixelPoint{r.left, r.top});
    // A rectangle one pixel wide or high may have no neighbour inside the image, so its step
    // becomes 0.
    const PixelPoint next_x = r.right - r.left > 1 ? buffer_point(g, PixelPoint{r.left + 1, r.top}) : first;
    const PixelPoint next_y = r.bottom - r.top > 1 ? buffer_point(g, PixelPoint{r.left, r.top + 1}) : first;
    const auto offset = [&](PixelPoint p) {
        return static_cast<std::ptrdiff_t>(buffer_stride * p.y + std::size_t{p.x} * 4);
    };
    // Signed because a step can run backwards: Rotated90 with a stride of 4320 gives step_x -4320
    // and step_y 4.
    const std::ptrdiff_t step_x = offset(next_x) - offset(first);
    const std::ptrdiff_t step_y = offset(next_y) - offset(first);
    std::ptrdiff_t row = offset(first);
    for (std::uint32_t y = r.top; y < r.bottom; ++y, row += step_y) {
        std::uint8_t* out = upright + upright_stride * y + std::size_t{r.left} * 4;
        std::ptrdiff_t in = row;
        for (std::uint32_t x = r.left; x < r.right; ++x, in += step_x, out += 4) std::memcpy(out, buffer + in, 4);
    }
}

}  // namespace veilcast
