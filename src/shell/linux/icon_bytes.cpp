/*
 * Flattens packed 32-bit pixels into bytes, four per pixel and in order, reading alpha from the
 * top byte.
 */
#include "shell/linux/icon_bytes.hpp"

namespace veilcast {

Bytes argb32_network_order(const StateIconPixels& pixels) {
    Bytes out;
    out.reserve(pixels.size() * 4);
    for (const std::uint32_t pixel : pixels) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(pixel >> shift));
    }
    return out;
}

Bytes rgba_bytes(const StateIconPixels& pixels) {
    Bytes out;
    out.reserve(pixels.size() * 4);
    for (const std::uint32_t pixel : pixels) {
        // Pixel 0x80112233 comes out as 11 22 33 80: alpha moves last.
        for (const int shift : {16, 8, 0, 24}) out.push_back(static_cast<std::uint8_t>(pixel >> shift));
    }
    return out;
}

}  // namespace veilcast
