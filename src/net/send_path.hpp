// The media send path: encoded video frames cut into VIDEO fragments and followed by interleaved
// XOR parity (FEC), paced by a busy wait; AUDIO chunks with one redundant chunk; RUMBLE; and the
// sealing and sending of any other protected message (STATUS, built here once, PONG, POINTER,
// POINTER_SHAPE).
// Every datagram is sealed with the peer's host-to-headset cipher and sent to the peer address
// while the Endpoint's peer lock is held, so counters leave in order; without a peer nothing is
// sent. Send and seal errors drop the one datagram; nothing is retried or logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"
#include "net/crypto.hpp"
#include "net/endpoint.hpp"
#include "net/protocol.hpp"
#include "net/udp.hpp"

namespace veilcast {

// ---- Video fragments and parity -------------------------------------------------------------
//
// VIDEO (0x10) plaintext: frame number u32 at 0, fragment index u16 at 4, fragment count n u16
// at 6, flags u8 at 8 (bit 0 key frame), then bytes [1200·index, 1200·index + size) of the frame.
// FEC (0x12) plaintext, 1214 bytes: frame number u32 at 0, group g u16 at 4, group count k u16 at
// 6, n u16 at 8, XOR of the group's payload lengths u16 at 10, 0 u16 at 12, XOR of the group's
// payloads each padded with zeros to 1200 bytes at 14. Group g holds the fragments i with
// i mod k = g, so a burst of up to k lost datagrams costs each group at most one fragment.

inline constexpr std::uint8_t kVideoKeyFrame = 0x01;
inline constexpr std::size_t kMaxFragments = 65535;    // a frame of more is not sent
inline constexpr std::size_t kFragmentsPerGroup = 10;  // at most, per parity group
inline constexpr std::size_t kFecPayloadOffset = 14;

// Number of 1200-byte fragments of a frame, at least 1 (an empty frame is one empty fragment).
std::size_t fragment_count(std::size_t frame_bytes);
// k = max(ceil(n / 10), 1).
std::size_t parity_group_count(std::size_t fragments);

// ---- Pacing --------------------------------------------------------------------------------
//
// A frame's datagrams leave at the pacing rate, in batches of up to 8 sent in one call: when
// the count of successful sends reaches a multiple of 8 (0 included), the sender spins until the
// `bits` sent so far may have left at `rate` since the frame began. The stored pacing rate is
// raised to at least the send path's floor of 10 Mbit/s (the stream's own rate, chosen by the
// session, has a floor of its own: kMinStreamPacingRate).

inline constexpr std::uint64_t kSendPathPacingFloor = 10'000'000;  // bits per second
inline constexpr std::uint64_t kPacingCheckEvery = 8;              // datagrams

std::uint64_t effective_pacing_rate(std::uint64_t stored_rate);
// True once `elapsed_ns` ≥ bits × 10⁹ / rate (compared exactly, with no overflow for any
// 64-bit inputs): the sender may go on. A rate of 0 never holds the sender back.
bool pacing_allows(std::uint64_t elapsed_ns, std::uint64_t bits, std::uint64_t rate);

// Sends one encoded frame: n VIDEO fragments, then k FEC datagrams. The peer lock is held for
// one batch at a time, never across the pacing wait; a frame whose peer changed between batches
// is dropped. Nothing is sent without a peer or when n ≥ 65536.
// Datagrams of one type are sealed into a batch on the stack (8 × 1500 bytes) and leave
// together, in counter order; a batch ends at each multiple of 8 datagrams sent, where pacing
// is tested. Allocates only the frame's parity buffers.
void send_frame(Endpoint& endpoint, std::uint32_t frame_number, bool key_frame, ByteView encoded);

// ---- Audio ---------------------------------------------------------------------------------
//
// AUDIO (0x14) plaintext: chunk sequence number u32 at 0, sample rate u32 at 4, channels u8 = 2
// at 8, bits per sample u8 = 16 at 9, bytes per chunk u16 at 10 (the current chunk's frames × 4),
// then the current chunk's samples and the redundant chunk's (16-bit, left and right
// interleaved, little-endian). The redundant chunk of chunk k is chunk k − 2; the first two
// datagrams of a capture carry none (an empty span).

inline constexpr std::uint8_t kAudioChannels = 2;
inline constexpr std::uint8_t kAudioBitsPerSample = 16;
inline constexpr std::size_t kMaxAudioPlaintext = 1209;

// Writes the AUDIO plaintext; 0 when the current chunk is empty, the plaintext would exceed
// 1209 bytes, or `out` is too small.
std::size_t write_audio(std::uint32_t sequence, std::uint32_t sample_rate, std::span<const std::int16_t> current,
                        std::span<const std::int16_t> redundant, MutableByteView out);
// Seals and sends one AUDIO datagram under the peer lock; false when nothing was sent.
bool send_audio(Endpoint& endpoint, std::uint32_t sequence, std::uint32_t sample_rate,
                std::span<const std::int16_t> current, std::span<const std::int16_t> redundant);

// ---- Rumble, pointer and other protected messages -------------------------------------------

// Sends the 3-byte RUMBLE three times in a row (three counters) under the peer lock.
void send_rumble(Endpoint& endpoint, const RumbleMessage& rumble);

// One pointer image for a headset that draws the pointer itself.
struct HeadsetPointerShape {
    std::uint32_t serial = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    ByteView rgba;  // width × height × 4 bytes: R, G, B, A per pixel, rows top to bottom
};
// Sends the image as POINTER_SHAPE pieces of up to 1200 bytes (at least one piece), without
// pacing, under the peer lock held for all pieces. False when there is no peer, the image size
// is not width × height × 4, or a piece was not sent.
bool send_pointer_shape(Endpoint& endpoint, const HeadsetPointerShape& image);

// ---- STATUS --------------------------------------------------------------------------------

// The STATUS record of these stream values and key acknowledgement, each value clamped to its
// field (u16, or u8 for the frame rate).
StatusMessage stream_status(const StreamInfo& info, std::uint32_t key_ack);
// Seals and sends a STATUS of the Endpoint's stream info (its own lock, taken after the peer
// lock), with the host's error when it has one, and key acknowledgement to the peer; the caller
// holds the peer lock. False without one.
bool send_status_locked(Endpoint& endpoint) VEILCAST_REQUIRES(endpoint.peer_lock());
// The same, taking the peer lock.
bool send_status(Endpoint& endpoint);

// Seals `plaintext` as `type` with `cipher` into a 1500-byte buffer on the stack and sends it.
// No lock: the caller holds whatever guards the cipher. False on a seal or send error.
bool seal_and_send(UdpSocket& socket, SessionCipher& cipher, const SocketAddress& to, std::uint8_t type,
                   ByteView plaintext);
// The same to the Endpoint's peer; the caller already holds the peer lock (a STATUS built under
// it, for instance). False when there is no peer.
bool send_protected_locked(Endpoint& endpoint, std::uint8_t type, ByteView plaintext)
    VEILCAST_REQUIRES(endpoint.peer_lock());
// The same, taking the peer lock for the one datagram (PONG, POINTER, STATUS).
bool send_protected(Endpoint& endpoint, std::uint8_t type, ByteView plaintext);

}  // namespace veilcast
