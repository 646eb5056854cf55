// The state icons as real icon handles: 32 x 32, and their colour bitmap holds the picture.
#include "shell/windows/state_icon.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/state_icon.hpp"

namespace veilcast {

// For each state colour, the icon's colour bitmap is read back from GDI and compared pixel by
// pixel with what draw_state_icon gives for that colour.
TEST(StateIconHandle, ColourBitmapHoldsThePicture) {
    for (std::uint32_t colour : kStateIconColours) {
        HICON icon = make_state_icon(colour);
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        EXPECT_TRUE(info.fIcon);
        ASSERT_NE(info.hbmColor, nullptr);
        BITMAP bitmap{};
        GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, 32);
        EXPECT_EQ(bitmap.bmHeight, 32);

        BITMAPINFO request{};
        request.bmiHeader.biSize = sizeof request.bmiHeader;
        request.bmiHeader.biWidth = 32;
        // A negative height asks for the rows from the top down, so that pixels[y * 32 + x] is
        // column x of row y, the order the comparison below needs; a positive height would turn
        // the picture upside down.
        request.bmiHeader.biHeight = -32;
        request.bmiHeader.biPlanes = 1;
        request.bmiHeader.biBitCount = 32;
        request.bmiHeader.biCompression = BI_RGB;
        std::vector<std::uint32_t> pixels(32 * 32);
        HDC dc = GetDC(nullptr);
        const int rows = GetDIBits(dc, info.hbmColor, 0, 32, pixels.data(), &request, DIB_RGB_COLORS);
        ReleaseDC(nullptr, dc);
        EXPECT_EQ(rows, 32);
        const StateIconPixels expected = draw_state_icon(colour);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), expected.begin())) << std::hex << colour;
        // Index 7 * 32 + 10 = 234 is column 10 of row 7, a spot expected in the highlight derived
        // from the state colour.
        EXPECT_EQ(pixels[7 * 32 + 10], highlight_colour(colour));

        // GetIconInfo makes new bitmaps that belong to the caller, so they are deleted apart from
        // the icon.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

}  // namespace veilcast
