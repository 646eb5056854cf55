#include "app/state_icon.hpp"

namespace veilcast {

namespace {

void fill(StateIconPixels& pixels, std::uint32_t first_row, std::uint32_t last_row, std::uint32_t first_column,
          std::uint32_t last_column, std::uint32_t colour) {
    for (std::uint32_t row = first_row; row <= last_row; ++row) {
        for (std::uint32_t column = first_column; column <= last_column; ++column) {
            pixels[row * kIconSize + column] = colour;
        }
    }
}

}  // namespace

std::uint32_t highlight_colour(std::uint32_t colour) {
    if ((colour >> 24) == 0) return 0;
    std::uint32_t out = 0xFF000000;
    for (int shift : {16, 8, 0}) {
        const std::uint32_t channel = (colour >> shift) & 0xFF;
        // 16320 is 64 * 255, so 0 becomes 64, 91 becomes 132 and 255 stays 255; no channel can
        // spill into the next.
        out |= ((channel * 191 + 16320) / 255) << shift;
    }
    return out;
}

StateIconPixels draw_state_icon(std::uint32_t screen_colour) {
    StateIconPixels pixels{};
    fill(pixels, 3, 23, 0, 31, kIconFrameColour);
    fill(pixels, 5, 21, 3, 28, screen_colour);
    for (std::uint32_t row = 5; row <= 9; ++row) {
        for (std::uint32_t column = 3; column <= 28; ++column) {
            std::uint32_t& pixel = pixels[row * kIconSize + column];
            pixel = highlight_colour(pixel);
        }
    }
    fill(pixels, 23, 26, 13, 18, kIconFrameColour);
    fill(pixels, 27, 29, 8, 23, kIconFrameColour);
    return pixels;
}

}  // namespace veilcast
