// The state pictures in the byte orders of the desktop's D-Bus interfaces: a StatusNotifierItem
// pixmap is ARGB32 in network byte order (A R G B per pixel), a notification's image-data is
// R G B A per pixel.
#pragma once

#include "app/state_icon.hpp"
#include "core/bytes.hpp"

namespace veilcast {

Bytes argb32_network_order(const StateIconPixels& pixels);
Bytes rgba_bytes(const StateIconPixels& pixels);

}  // namespace veilcast
