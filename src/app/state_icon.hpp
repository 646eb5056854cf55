// The tray's four state pictures: a small monitor (dark frame, coloured screen with a lighter
// band at the top, stand and foot) on a 32 x 32 grid, one per state colour. The platform turns a
// picture into an icon handle; the drawing itself is plain arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veilcast {

inline constexpr std::uint32_t kIconSize = 32;
inline constexpr std::uint32_t kIconFrameColour = 0xFF2B2F36;

// Indexed like the tray's icons: neutral, connected, pairing, paused (0xAARRGGBB).
inline constexpr std::array<std::uint32_t, 4> kStateIconColours = {0xFF5B6B80, 0xFF3AA0FF, 0xFF3CC070, 0xFFF0A030};

// Rows from the top, 32 pixels each, 0xAARRGGBB: stored as is, it is 32-bit BGRA in memory.
using StateIconPixels = std::array<std::uint32_t, kIconSize * kIconSize>;

StateIconPixels draw_state_icon(std::uint32_t screen_colour);

// A quarter of the way toward white, opaque; transparent stays transparent.
std::uint32_t highlight_colour(std::uint32_t colour);

}  // namespace veilcast
