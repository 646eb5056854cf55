// The keysyms of the headset's keys: a Windows virtual-key code (with its extended flag) or a
// typed character, as X11 and xkb name them. The X11 and the Wayland injectors find their keys
// through these.
#pragma once

#include <cstdint>

namespace veilcast {

inline constexpr std::uint32_t kNoSymbol = 0;

// The keysym of a virtual-key code; the extended flag tells the right-hand Ctrl and Alt and the
// keypad's Enter from their main-block twins. kNoSymbol for codes without one.
std::uint32_t keysym_for_vk(std::uint16_t vk, bool extended);

// The keysym that types a character: the Latin-1 keysyms equal their code points, the others
// are Unicode keysyms; the control characters a keyboard types map to their keys.
std::uint32_t keysym_for_character(char32_t code);

}  // namespace veilcast
