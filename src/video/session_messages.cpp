/*
 * Turns the session loop's pointer values into outgoing messages: a position is serialised into a
 * stack buffer and sent protected, while an image is handed on with its fields to
 * send_pointer_shape.
 */
#include "video/session_messages.hpp"

#include <array>

#include "net/send_path.hpp"

namespace veilcast {

void send_pointer_position(Endpoint& endpoint, const PointerMessage& message) {
    std::array<std::uint8_t, kPointerSize> plaintext;
    // Only the bytes counted by write_pointer are sent, since the buffer itself starts
    // uninitialised.
    const std::size_t size = write_pointer(message, plaintext);
    (void)send_protected(endpoint, kTypePointer, ByteView(plaintext.data(), size));
}

void send_headset_pointer_shape(Endpoint& endpoint, std::uint32_t serial, std::uint16_t width, std::uint16_t height,
                                std::uint16_t hot_x, std::uint16_t hot_y, ByteView rgba) {
    HeadsetPointerShape image;
    image.serial = serial;
    image.width = width;
    image.height = height;
    image.hot_x = hot_x;
    image.hot_y = hot_y;
    image.rgba = rgba;
    (void)send_pointer_shape(endpoint, image);
}

}  // namespace veilcast
