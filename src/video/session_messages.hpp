// What the session loop sends to a headset that draws the pointer itself: the pointer's position
// and its image (frames and STATUS leave through net/media). Each goes to the Endpoint's current
// peer under the peer lock; without a peer nothing is sent, and send errors are dropped.
#pragma once

#include <cstdint>

#include "core/bytes.hpp"
#include "net/endpoint.hpp"
#include "net/protocol.hpp"

namespace veilcast {

// One POINTER.
void send_pointer_position(Endpoint& endpoint, const PointerMessage& message);

// The image (R G B A, width × height × 4 bytes) as POINTER_SHAPE pieces of up to 1200 bytes.
void send_headset_pointer_shape(Endpoint& endpoint, std::uint32_t serial, std::uint16_t width, std::uint16_t height,
                                std::uint16_t hot_x, std::uint16_t hot_y, ByteView rgba);

}  // namespace veilcast
