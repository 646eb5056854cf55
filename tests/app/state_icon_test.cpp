#include "app/state_icon.hpp"

#include <gtest/gtest.h>

namespace veilcast {

namespace {

std::uint32_t at(const StateIconPixels& pixels, std::uint32_t row, std::uint32_t column) {
    return pixels[row * kIconSize + column];
}

}  // namespace

TEST(StateIcon, ShapeOfTheMonitor) {
    const std::uint32_t screen = kStateIconColours[0];
    const StateIconPixels pixels = draw_state_icon(screen);
    const std::uint32_t band = highlight_colour(screen);
    struct Case {
        std::uint32_t row, column, colour;
    };
    const Case cases[] = {
        {0, 0, 0},  // above the frame
        {2, 31, 0},
        {3, 0, kIconFrameColour},  // frame, full width
        {4, 0, kIconFrameColour},
        {5, 2, kIconFrameColour},  // left border beside the screen
        {5, 3, band},              // the band starts the screen
        {9, 28, band},
        {10, 3, screen},  // plain screen below the band
        {21, 28, screen},
        {5, 29, kIconFrameColour},
        {22, 3, kIconFrameColour},  // bottom border
        {23, 0, kIconFrameColour},
        {24, 12, 0},                 // beside the stand
        {24, 13, kIconFrameColour},  // stand
        {26, 18, kIconFrameColour},
        {26, 19, 0},
        {27, 7, 0},                 // beside the foot
        {27, 8, kIconFrameColour},  // foot
        {29, 23, kIconFrameColour},
        {30, 8, 0},  // below the foot
    };
    for (const Case& c : cases) {
        EXPECT_EQ(at(pixels, c.row, c.column), c.colour) << c.row << "," << c.column;
    }
    for (std::uint32_t column = 0; column < kIconSize; ++column) {
        EXPECT_EQ(at(pixels, 30, column), 0u) << column;
        EXPECT_EQ(at(pixels, 31, column), 0u) << column;
    }
}

TEST(StateIcon, BandOfEachColourIsAQuarterTowardWhite) {
    const std::uint32_t bands[] = {0xFF84909F, 0xFF6BB7FF, 0xFF6CCF93, 0xFFF3B763};
    for (std::size_t i = 0; i < kStateIconColours.size(); ++i) {
        const StateIconPixels pixels = draw_state_icon(kStateIconColours[i]);
        EXPECT_EQ(at(pixels, 7, 10), bands[i]) << i;
        EXPECT_EQ(at(pixels, 15, 10), kStateIconColours[i]) << i;
    }
    // A transparent pixel stays transparent; a translucent one becomes opaque.
    EXPECT_EQ(highlight_colour(0x00FFFFFF), 0u);
    EXPECT_EQ(highlight_colour(0x80000000), 0xFF404040u);
}

}  // namespace veilcast
