// A picture in memory: what the CPU compositor produces and the FFmpeg encoders read.
// (The Windows pipeline keeps its pictures in Direct3D 11 textures instead.)
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace veilcast {

enum class PixelFormat : std::uint8_t {
    Bgra,     // one plane, 4 bytes per pixel, B G R A
    Yuv420p,  // three planes, chroma halved both ways; BT.709 limited range
};

struct Picture {
    PixelFormat format = PixelFormat::Yuv420p;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<std::uint8_t*, 3> planes{};
    std::array<int, 3> strides{};
    std::vector<std::uint8_t> storage;  // owns the planes
};

}  // namespace veilcast
