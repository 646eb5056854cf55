// What the session loop sends to the connected headset besides the stream's own rules: a coded
// frame, a STATUS at once after a reconfiguration, the pointer's position and its image for a
// headset that draws the pointer itself. Each goes to the Endpoint's current peer under the peer
// lock; without a peer nothing is sent, and send errors are dropped.
#pragma once

#include <cstdint>

#include "core/bytes.hpp"
#include "net/endpoint.hpp"
#include "net/protocol.hpp"

namespace veilcast {

// VIDEO fragments and their parity, paced; a frame of 65 536 fragments or more is not sent.
void send_video_frame(Endpoint& endpoint, std::uint32_t frame_number, bool keyframe,
                      ByteView encoded);

// One STATUS with these stream values and the Endpoint's key acknowledgement.
void send_stream_status(Endpoint& endpoint, const StreamInfo& info);

// One POINTER.
void send_pointer_position(Endpoint& endpoint, const PointerMessage& message);

// The image (R G B A, width × height × 4 bytes) as POINTER_SHAPE pieces of up to 1200 bytes.
void send_headset_pointer_shape(Endpoint& endpoint, std::uint32_t serial, std::uint16_t width,
                                std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                                ByteView rgba);

}  // namespace veilcast
