/*
 * Builds the session's outgoing messages for the headset from plain values and passes them to the
 * Endpoint's send functions; the results of the status, pointer and shape sends are dropped, so
 * callers never learn of a failure there.
 */
#include "video/session_messages.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "net/media.hpp"

namespace veilcast {

namespace {

// Saturates instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
std::uint16_t clamp_u16(std::uint32_t value) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 0xFFFF));
}

}  // namespace

void send_video_frame(Endpoint& endpoint, std::uint32_t frame_number, bool keyframe,
                      ByteView encoded) {
    send_frame(endpoint, frame_number, keyframe, encoded);
}

void send_stream_status(Endpoint& endpoint, const StreamInfo& info) {
    StatusMessage status;
    status.stream_width = clamp_u16(info.stream_width);
    status.stream_height = clamp_u16(info.stream_height);
    // The rate has one byte, so 300 is sent as 255 rather than wrapping to 44.
    status.frame_rate = static_cast<std::uint8_t>(std::min<std::uint32_t>(info.frame_rate, 0xFF));
    status.codec = static_cast<std::uint8_t>(info.codec);
    status.desktop_width = clamp_u16(info.desktop_width);
    status.desktop_height = clamp_u16(info.desktop_height);
    status.dpi_scale = clamp_u16(info.dpi_scale_percent);
    std::array<std::uint8_t, kStatusSize> plaintext;
    // Held until the function returns, so the acknowledgement is read and sent under one lock.
    std::lock_guard<std::mutex> lock(endpoint.peer_mutex);
    // Read under the peer lock, as the receive loop does: the acknowledgement it last sent.
    status.key_ack = endpoint.key_ack.load();
    // Must follow the last field assignment, key_ack included; only the bytes counted in size are
    // sent.
    const std::size_t size = write_status(status, plaintext);
    (void)send_protected_locked(endpoint, kTypeStatus, ByteView(plaintext.data(), size));
}

// Everything sent comes from the caller, so unlike the status this takes no lock itself.
void send_pointer_position(Endpoint& endpoint, const PointerMessage& message) {
    std::array<std::uint8_t, kPointerSize> plaintext;
    const std::size_t size = write_pointer(message, plaintext);
    (void)send_protected(endpoint, kTypePointer, ByteView(plaintext.data(), size));
}

// The caller keeps the pixels behind rgba alive until this returns, since it is only a view.
void send_headset_pointer_shape(Endpoint& endpoint, std::uint32_t serial, std::uint16_t width,
                                std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                                ByteView rgba) {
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
