// The pointer rules as one table of cases that every compositor must follow (the CPU compositor
// on Linux, the Direct3D 11 passes on Windows): each pointer type at its place, blended and
// inverted, clipped at the picture's edges, hidden or left to the headset, and scaled with the
// picture. Everything is grey, so that a YUV picture converted back compares as well as a BGRA
// one. Positions are the top-left corner of the shape in desktop pixels: the hot spot moves
// nothing here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "video/cursor.hpp"

namespace veilcast::test {

struct PointerProbe {
    std::uint32_t x = 0;  // in the stream picture
    std::uint32_t y = 0;
    int level = 0;  // expected grey level
};

struct PointerCase {
    std::string name;
    std::uint32_t desktop_width = 64;
    std::uint32_t desktop_height = 64;
    std::uint32_t stream_width = 64;
    std::uint32_t stream_height = 64;
    PointerShapeInfo info;
    Bytes shape;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = true;
    bool draw = true;
    std::vector<PointerProbe> probes;
};

inline constexpr int kPointerBackground = 96;  // the desktop's grey level
inline constexpr int kPointerInverted = 255 - kPointerBackground;

// 32 × 32 monochrome: AND/XOR quadrants black (top-left), white (top-right), transparent
// (bottom-left), inverting (bottom-right). Rows padded to 8 bytes.
inline PointerCase monochrome_quadrants(PointerCase c) {
    const std::uint32_t pitch = 8;
    c.info = PointerShapeInfo{static_cast<std::uint32_t>(PointerShapeType::Monochrome), 32, 64, pitch, 5, 7};
    c.shape.assign(pitch * 64, 0);
    for (std::uint32_t row = 0; row < 32; ++row) {
        for (std::uint32_t byte = 0; byte < 4; ++byte) {
            const bool right = byte >= 2;
            const bool bottom = row >= 16;
            c.shape[row * pitch + byte] = bottom ? 0xFF : 0x00;        // AND
            c.shape[(row + 32) * pitch + byte] = right ? 0xFF : 0x00;  // XOR
        }
    }
    return c;
}

// A colour shape of one B G R A value, rows padded by 8 bytes.
inline PointerCase solid_colour(PointerCase c, std::uint32_t size, std::uint8_t grey, std::uint8_t alpha) {
    const std::uint32_t pitch = size * 4 + 8;
    c.info = PointerShapeInfo{static_cast<std::uint32_t>(PointerShapeType::Color), size, size, pitch, 5, 7};
    c.shape.assign(std::size_t{pitch} * size, 0);
    for (std::uint32_t row = 0; row < size; ++row) {
        for (std::uint32_t x = 0; x < size; ++x) {
            std::uint8_t* p = c.shape.data() + row * pitch + x * 4;
            p[0] = p[1] = p[2] = grey;
            p[3] = alpha;
        }
    }
    return c;
}

// 32 × 32 masked colour: the left half opaque grey 64 (mask 0), the right half masked: grey
// 128 above (shown as an inversion), black below (shows nothing).
inline PointerCase masked_halves(PointerCase c) {
    const std::uint32_t pitch = 32 * 4;
    c.info = PointerShapeInfo{static_cast<std::uint32_t>(PointerShapeType::MaskedColor), 32, 32, pitch, 5, 7};
    c.shape.assign(std::size_t{pitch} * 32, 0);
    for (std::uint32_t row = 0; row < 32; ++row) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            std::uint8_t* p = c.shape.data() + row * pitch + x * 4;
            const std::uint8_t grey = x < 16 ? 64 : (row < 16 ? 128 : 0);
            p[0] = p[1] = p[2] = grey;
            p[3] = x < 16 ? 0 : 0xFF;
        }
    }
    return c;
}

inline std::vector<PointerCase> pointer_cases() {
    constexpr int bg = kPointerBackground;
    std::vector<PointerCase> cases;
    PointerCase c;

    c = monochrome_quadrants(PointerCase{"monochrome at its place"});
    c.x = 10, c.y = 12;
    c.probes = {{15, 17, 0}, {35, 17, 255}, {15, 37, bg}, {35, 37, kPointerInverted}, {9, 12, bg}, {42, 20, bg}};
    cases.push_back(c);

    c = solid_colour(PointerCase{"colour blended by its alpha"}, 16, 255, 128);
    c.x = 5, c.y = 5;
    c.probes = {{10, 10, (255 * 128 + bg * 127 + 127) / 255}, {4, 4, bg}, {21, 21, bg}};
    cases.push_back(c);

    c = masked_halves(PointerCase{"masked colour"});
    c.x = 20, c.y = 20;
    c.probes = {{25, 25, 64}, {45, 25, kPointerInverted}, {45, 45, bg}, {19, 25, bg}};
    cases.push_back(c);

    c = solid_colour(PointerCase{"one pixel at the top-left corner"}, 32, 255, 255);
    c.x = -31, c.y = -31;
    c.probes = {{0, 0, 255}, {1, 1, bg}, {1, 0, bg}, {0, 1, bg}};
    cases.push_back(c);

    c = solid_colour(PointerCase{"just left of the picture"}, 32, 255, 255);
    c.x = -32, c.y = 0;
    c.probes = {{0, 0, bg}, {0, 20, bg}};
    cases.push_back(c);

    c = solid_colour(PointerCase{"clipped at the bottom-right"}, 32, 255, 255);
    c.x = 60, c.y = 61;
    c.probes = {{63, 63, 255}, {60, 61, 255}, {59, 63, bg}, {62, 60, bg}};
    cases.push_back(c);

    c = solid_colour(PointerCase{"hidden"}, 32, 255, 255);
    c.x = 10, c.y = 10, c.visible = false;
    c.probes = {{20, 20, bg}};
    cases.push_back(c);

    c = solid_colour(PointerCase{"drawn by the headset"}, 32, 255, 255);
    c.x = 10, c.y = 10, c.draw = false;
    c.probes = {{20, 20, bg}};
    cases.push_back(c);

    c = solid_colour(PointerCase{"scaled with the picture"}, 32, 255, 255);
    c.desktop_width = c.desktop_height = 128;
    c.x = 32, c.y = 32;
    c.probes = {{17, 17, 255}, {30, 30, 255}, {14, 14, bg}, {34, 34, bg}, {17, 34, bg}};
    cases.push_back(c);

    c = monochrome_quadrants(PointerCase{"monochrome scaled, inversion included"});
    c.desktop_width = c.desktop_height = 128;
    c.probes = {{4, 4, 0}, {12, 4, 255}, {4, 12, bg}, {12, 12, kPointerInverted}, {20, 20, bg}};
    cases.push_back(c);
    return cases;
}

}  // namespace veilcast::test
