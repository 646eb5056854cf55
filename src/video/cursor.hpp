// Pointer shapes: conversion of the platform's shape (monochrome, colour, masked colour) into
// an image with an inversion mask, the image sent to a headset that draws the pointer itself,
// and the drawing rules shared by the compositors (the Direct3D passes apply the same rules in
// their shaders and blend states; the CPU compositor calls these functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"

namespace veilcast {

enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShapeInfo {
    std::uint32_t type = 0;  // a PointerShapeType value; unknown values are treated as colour
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // for monochrome: twice the pointer's height (AND then XOR mask)
    std::uint32_t pitch = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
};

struct PointerImage {
    std::vector<std::uint8_t> pixels;  // width × height × 4 bytes, B G R A
    std::vector<std::uint8_t> invert;  // width × height, 1 where the screen is inverted
    std::uint32_t width = 0;           // 1..256
    std::uint32_t height = 0;          // 1..256
};

inline constexpr std::uint32_t kMaxPointerSize = 256;

// The shape serial after a new shape: 0 means no shape yet, so a wrap goes from 4294967295 to 1.
constexpr std::uint32_t next_shape_serial(std::uint32_t serial) { return serial == UINT32_MAX ? 1 : serial + 1; }

// The pointer image of a raw shape, or nothing when the shape fails the size checks (a size
// outside 1..256, a pitch shorter than one row, a buffer shorter than its rows).
std::optional<PointerImage> convert_pointer_shape(ByteView shape, const PointerShapeInfo& info);

// The image a headset draws itself: width × height × 4 bytes, R G B A, rows top to bottom.
// Inverting pixels become opaque black, and transparent pixels beside them opaque white, so
// that a text beam stays visible on any background.
Bytes headset_pointer_image(const PointerImage& image);

struct PointerHotSpot {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const PointerHotSpot&) const = default;
};
// The shape's hot spot clamped into the image (0..width − 1, 0..height − 1).
PointerHotSpot headset_hot_spot(const PointerShapeInfo& info, const PointerImage& image);

// Whether a width × height pointer with its top-left corner at (x, y) touches a picture of
// picture_width × picture_height: x + width ≥ 1, y + height ≥ 1, x < picture_width and
// y < picture_height. A pointer that touches the picture is drawn clipped.
bool pointer_touches_picture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             std::uint32_t picture_width, std::uint32_t picture_height);

// The part of a pointer at (x, y) that lies inside the picture: where it lands in the
// picture, where it starts in the pointer image, and its size (both at least 1).
struct PointerClip {
    std::uint32_t picture_x = 0;
    std::uint32_t picture_y = 0;
    std::uint32_t image_x = 0;
    std::uint32_t image_y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PointerClip&) const = default;
};
std::optional<PointerClip> clip_pointer(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t picture_width, std::uint32_t picture_height);

struct PointerRect {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

// The pointer's rectangle in the stream picture: its desktop rectangle scaled by the stream to
// desktop ratio on each axis, so that the pointer scales with the picture (unclipped, in
// stream pixels). Desktop sizes below 1 count as 1.
PointerRect pointer_stream_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                std::uint32_t desktop_width, std::uint32_t desktop_height, std::uint32_t stream_width,
                                std::uint32_t stream_height);

// The same rectangle in clip space, as the quad of the Direct3D pointer pass takes it:
// (2x/W − 1, 1 − 2y/H, 2(x + w)/W − 1, 1 − 2(y + h)/H) with W, H the desktop size.
PointerRect pointer_clip_space_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t desktop_width, std::uint32_t desktop_height);

// One pointer pixel over one picture pixel, both B G R A. The colour is blended by the
// pointer's alpha (src × a + dst × (1 − a)); the picture's alpha is kept.
inline void blend_pointer_pixel(std::uint8_t* dst, const std::uint8_t* src) {
    const unsigned a = src[3];
    if (a == 0) return;
    for (int c = 0; c < 3; ++c) {
        const unsigned mixed = src[c] * a + dst[c] * (255u - a);
        dst[c] = static_cast<std::uint8_t>((mixed + 127u) / 255u);
    }
}

// An inverting pointer pixel: each colour channel becomes 255 − channel; alpha is kept.
inline void invert_picture_pixel(std::uint8_t* dst) {
    for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(255u - dst[c]);
}

// Draws the pointer 1:1 into a B G R A (or B G R X) picture with its top-left corner at (x, y),
// clipped to the picture: the colour image blended by its alpha, then the inverting pixels
// inverted. Nothing is drawn when the pointer does not touch the picture.
void draw_pointer_bgra(std::uint8_t* picture, std::uint32_t picture_width, std::uint32_t picture_height,
                       std::size_t stride, const PointerImage& image, std::int32_t x, std::int32_t y);

}  // namespace veilcast
