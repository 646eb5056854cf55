// The tray's state icons as icon handles, drawn from app/state_icon's pictures.
#pragma once

#include <windows.h>

#include <cstdint>

namespace veilcast {

// A 32 x 32 icon whose colour bitmap's alpha carries the shape; null when the icon cannot be
// made, the system's application icon when the colour bitmap cannot.
HICON make_state_icon(std::uint32_t screen_colour);

}  // namespace veilcast
