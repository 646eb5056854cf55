#include "net/send_path.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define VEILCAST_PAUSE() _mm_pause()
#elif defined(_M_ARM64)
#include <intrin.h>
#define VEILCAST_PAUSE() __yield()
#elif defined(__ARM_ACLE)
#include <arm_acle.h>
#define VEILCAST_PAUSE() __yield()
#else
#define VEILCAST_PAUSE() std::atomic_signal_fence(std::memory_order_seq_cst)
#endif

namespace veilcast {

namespace {

// a × b as 128 bits, from 32-bit halves.
struct U128 {
    std::uint64_t high;
    std::uint64_t low;
    bool operator>=(const U128& other) const { return high != other.high ? high > other.high : low >= other.low; }
};

U128 multiply(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a_low = a & 0xFFFFFFFFu;
    const std::uint64_t a_high = a >> 32;
    const std::uint64_t b_low = b & 0xFFFFFFFFu;
    const std::uint64_t b_high = b >> 32;
    const std::uint64_t low_low = a_low * b_low;
    const std::uint64_t low_high = a_low * b_high;
    const std::uint64_t high_low = a_high * b_low;
    const std::uint64_t middle = (low_low >> 32) + (low_high & 0xFFFFFFFFu) + (high_low & 0xFFFFFFFFu);
    return U128{a_high * b_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32),
                (low_low & 0xFFFFFFFFu) | (middle << 32)};
}

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::size_t kVideoPlaintextSize = kVideoHeaderSize + kMaxFragmentPayload;

// The context of one video frame: where and how its datagrams go, the batch they are sealed
// into, and the pacing state. The peer lock is held from the first seal of a batch until the
// batch has left, never across a pacing wait, so sound, rumble and STATUS datagrams slip in
// between batches. A frame whose peer changed (or left) in such a gap is not sent further.
// The lock spans calls (taken by the first datagram of a batch, released by its flush), which
// the compiler's analysis cannot follow: it is held exactly while `pending_` > 0, and only then
// is the peer record touched.
class MediaSender {
public:
    MediaSender(Endpoint& endpoint, std::uint64_t peer_serial, std::uint64_t rate)
        : endpoint_(endpoint), peer_serial_(peer_serial), rate_(rate), start_(now()) {}
    ~MediaSender() { flush(); }

    // Seals one datagram of the frame into the batch. A batch holds datagrams of one type laid
    // end to end, all of one size but a shorter last, and is sent once, with the datagrams sent
    // before it, it would make the next multiple of 8: pacing is then tested where single sends
    // would test it. A seal error skips the datagram entirely (nothing is sent, counted or
    // paced); the next datagram takes its place in the batch.
    void add(std::uint8_t type, ByteView plaintext) VEILCAST_NO_THREAD_SAFETY_ANALYSIS {
        if (abandoned_) return;
        const std::size_t size = plaintext.size() + kSealOverhead;
        if (pending_ > 0 && (type != type_ || size > stride_)) flush();
        if (pending_ == 0) {
            if (!lock_peer()) return;
            type_ = type;
            stride_ = size;
        }
        const std::size_t offset = pending_ * stride_;
        const auto sealed = endpoint_.peer().cipher->seal(type, plaintext,
                                                          MutableByteView(batch_.data() + offset, kDatagramBufferSize));
        if (!sealed) {
            if (pending_ == 0) lock_.unlock();
            return;
        }
        ++pending_;
        length_ = offset + *sealed;
        if (*sealed < stride_ || pending_ == kPacingCheckEvery - datagrams_ % kPacingCheckEvery) {
            flush();
        }
    }

    // Sends the pending batch, counts the datagrams that left and adds the bits of all of them
    // (a failed send still counts its bits), lets go of the peer lock; then, when the count of
    // datagrams sent is a multiple of 8 (0 included), paces.
    void flush() VEILCAST_NO_THREAD_SAFETY_ANALYSIS {
        if (pending_ == 0) return;
        datagrams_ += endpoint_.socket().send_batch(ByteView(batch_.data(), length_), stride_, pending_,
                                                    *endpoint_.peer().address);
        lock_.unlock();
        bits_ += static_cast<std::uint64_t>(length_) * 8;
        pending_ = 0;
        if (datagrams_ % kPacingCheckEvery == 0) wait();
    }

private:
    // Takes the peer lock for a new batch; false (and the frame abandoned) when the peer is no
    // longer the one the frame started with.
    bool lock_peer() VEILCAST_NO_THREAD_SAFETY_ANALYSIS {
        lock_.lock();
        if (endpoint_.peer().connected() && endpoint_.peer().serial == peer_serial_) return true;
        lock_.unlock();
        abandoned_ = true;
        return false;
    }

    // Busy wait with a processor pause hint: sleeping would overshoot by a scheduler tick.
    void wait() const {
        for (;;) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start_);
            const std::uint64_t elapsed_ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
            if (pacing_allows(elapsed_ns, bits_, rate_)) return;
            VEILCAST_PAUSE();
        }
    }

    Endpoint& endpoint_;
    std::unique_lock<Mutex> lock_{endpoint_.peer_lock(), std::defer_lock};
    const std::uint64_t peer_serial_;
    bool abandoned_ = false;
    // Room for a whole batch of the largest datagrams; slot i starts at i × stride_.
    std::array<std::uint8_t, kPacingCheckEvery * kDatagramBufferSize> batch_;
    std::uint8_t type_ = 0;
    std::size_t stride_ = 0;   // the size of every datagram of the batch but the last
    std::size_t pending_ = 0;  // datagrams sealed and not yet sent
    std::size_t length_ = 0;   // bytes of those datagrams
    std::uint64_t datagrams_ = 0;
    std::uint64_t bits_ = 0;
    const std::uint64_t rate_;
    const Instant start_;
};

void xor_into(std::uint8_t* target, const std::uint8_t* source, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) target[i] ^= source[i];
}

}  // namespace

std::size_t fragment_count(std::size_t frame_bytes) {
    return std::max<std::size_t>(1, (frame_bytes + kMaxFragmentPayload - 1) / kMaxFragmentPayload);
}

std::size_t parity_group_count(std::size_t fragments) {
    return std::max<std::size_t>(1, (fragments + kFragmentsPerGroup - 1) / kFragmentsPerGroup);
}

std::uint64_t effective_pacing_rate(std::uint64_t stored_rate) { return std::max(stored_rate, kSendPathPacingFloor); }

bool pacing_allows(std::uint64_t elapsed_ns, std::uint64_t bits, std::uint64_t rate) {
    if (rate == 0) return true;
    // elapsed ≥ bits·10⁹/rate  ⇔  elapsed·rate ≥ bits·10⁹, both sides exact in 128 bits.
    return multiply(elapsed_ns, rate) >= multiply(bits, kNanosecondsPerSecond);
}

void send_frame(Endpoint& endpoint, std::uint32_t frame_number, bool key_frame, ByteView encoded) {
    std::uint64_t peer_serial = 0;
    {
        MutexLock lock(endpoint.peer_lock());
        if (!endpoint.peer().connected()) return;
        peer_serial = endpoint.peer().serial;
    }
    const std::size_t n = fragment_count(encoded.size());
    if (n > kMaxFragments) return;
    const std::size_t k = parity_group_count(n);

    // Each group's buffer is its whole FEC plaintext; the parity accumulates while the
    // fragments are sent, so each payload is read once, while it is still in the cache.
    std::vector<std::uint8_t> parity(k * kFecSize, 0);
    std::array<std::uint8_t, kVideoPlaintextSize> plaintext;
    store_u32le(plaintext.data(), frame_number);
    store_u16le(plaintext.data() + 6, static_cast<std::uint16_t>(n));
    plaintext[8] = key_frame ? kVideoKeyFrame : 0;

    MediaSender sender(endpoint, peer_serial,
                       effective_pacing_rate(endpoint.pacing_rate.load(std::memory_order_relaxed)));
    for (std::size_t index = 0; index < n; ++index) {
        const std::size_t offset = index * kMaxFragmentPayload;
        const std::size_t size = std::min(kMaxFragmentPayload, encoded.size() - offset);
        const std::uint8_t* payload = encoded.data() + offset;
        store_u16le(plaintext.data() + 4, static_cast<std::uint16_t>(index));
        std::copy_n(payload, size, plaintext.data() + kVideoHeaderSize);

        std::uint8_t* group = parity.data() + (index % k) * kFecSize;
        store_u16le(group + 10, static_cast<std::uint16_t>(load_u16le(group + 10) ^ size));
        xor_into(group + kFecPayloadOffset, payload, size);

        sender.add(kTypeVideo, ByteView(plaintext.data(), kVideoHeaderSize + size));
    }
    for (std::size_t g = 0; g < k; ++g) {
        std::uint8_t* group = parity.data() + g * kFecSize;
        store_u32le(group, frame_number);
        store_u16le(group + 4, static_cast<std::uint16_t>(g));
        store_u16le(group + 6, static_cast<std::uint16_t>(k));
        store_u16le(group + 8, static_cast<std::uint16_t>(n));
        // bytes 12..14 stay 0 (reserved)
        sender.add(kTypeFec, ByteView(group, kFecSize));
    }
    sender.flush();
}

std::size_t write_audio(std::uint32_t sequence, std::uint32_t sample_rate, std::span<const std::int16_t> current,
                        std::span<const std::int16_t> redundant, MutableByteView out) {
    if (current.empty()) return 0;
    const std::size_t size = kAudioHeaderSize + 2 * (current.size() + redundant.size());
    if (size > kMaxAudioPlaintext || out.size() < size) return 0;
    std::uint8_t* p = out.data();
    store_u32le(p, sequence);
    store_u32le(p + 4, sample_rate);
    p[8] = kAudioChannels;
    p[9] = kAudioBitsPerSample;
    store_u16le(p + 10, static_cast<std::uint16_t>(current.size() * 2));
    p += kAudioHeaderSize;
    for (const auto samples : {current, redundant}) {
        for (const std::int16_t sample : samples) {
            store_u16le(p, static_cast<std::uint16_t>(sample));
            p += 2;
        }
    }
    return size;
}

bool send_audio(Endpoint& endpoint, std::uint32_t sequence, std::uint32_t sample_rate,
                std::span<const std::int16_t> current, std::span<const std::int16_t> redundant) {
    std::array<std::uint8_t, kMaxAudioPlaintext> plaintext;
    const std::size_t size = write_audio(sequence, sample_rate, current, redundant, plaintext);
    if (size == 0) return false;
    return send_protected(endpoint, kTypeAudio, ByteView(plaintext.data(), size));
}

void send_rumble(Endpoint& endpoint, const RumbleMessage& rumble) {
    std::array<std::uint8_t, kRumbleSize> plaintext;
    const std::size_t size = write_rumble(rumble, plaintext);
    MutexLock lock(endpoint.peer_lock());
    // Three copies with three counters: a lost stop command would leave a motor running.
    for (int copy = 0; copy < 3; ++copy) {
        send_protected_locked(endpoint, kTypeRumble, ByteView(plaintext.data(), size));
    }
}

bool send_pointer_shape(Endpoint& endpoint, const HeadsetPointerShape& image) {
    const std::uint64_t total = static_cast<std::uint64_t>(image.width) * image.height * 4;
    if (image.rgba.size() != total) return false;
    std::array<std::uint8_t, kPointerShapeHeaderSize + kMaxPointerShapePiece> plaintext;
    PointerShapePiece piece;
    piece.serial = image.serial;
    piece.width = image.width;
    piece.height = image.height;
    piece.hot_x = image.hot_x;
    piece.hot_y = image.hot_y;

    MutexLock lock(endpoint.peer_lock());
    if (!endpoint.peer().connected()) return false;
    bool all_sent = true;
    const std::size_t pieces = fragment_count(image.rgba.size());
    for (std::size_t index = 0; index < pieces; ++index) {
        const std::size_t offset = index * kMaxPointerShapePiece;
        const std::size_t size = std::min(kMaxPointerShapePiece, image.rgba.size() - offset);
        piece.offset = static_cast<std::uint32_t>(offset);
        piece.bytes = image.rgba.subspan(offset, size);
        const std::size_t length = write_pointer_shape(piece, plaintext);
        if (length == 0) return false;
        all_sent = send_protected_locked(endpoint, kTypePointerShape, ByteView(plaintext.data(), length)) && all_sent;
    }
    return all_sent;
}

StatusMessage stream_status(const StreamInfo& info, std::uint32_t key_ack) {
    const auto u16 = [](std::uint32_t value) {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 0xFFFF));
    };
    StatusMessage status;
    status.stream_width = u16(info.stream_width);
    status.stream_height = u16(info.stream_height);
    status.frame_rate = static_cast<std::uint8_t>(std::min<std::uint32_t>(info.frame_rate, 0xFF));
    status.codec = static_cast<std::uint8_t>(info.codec);
    status.key_ack = key_ack;
    status.desktop_width = u16(info.desktop_width);
    status.desktop_height = u16(info.desktop_height);
    status.dpi_scale = u16(info.dpi_scale_percent);
    return status;
}

bool send_status_locked(Endpoint& endpoint) {
    if (!endpoint.peer().connected()) return false;
    std::array<std::uint8_t, kMaxStatusSize> plaintext;
    const StreamInfo info = endpoint.stream_info();
    const std::size_t size = write_status(stream_status(info, endpoint.key_ack.load()), info.host_error, plaintext);
    return send_protected_locked(endpoint, kTypeStatus, ByteView(plaintext.data(), size));
}

bool send_status(Endpoint& endpoint) {
    MutexLock lock(endpoint.peer_lock());
    return send_status_locked(endpoint);
}

bool seal_and_send(UdpSocket& socket, SessionCipher& cipher, const SocketAddress& to, std::uint8_t type,
                   ByteView plaintext) {
    std::array<std::uint8_t, kDatagramBufferSize> datagram;
    const auto sealed = cipher.seal(type, plaintext, datagram);
    if (!sealed) return false;
    return socket.send_to(ByteView(datagram.data(), *sealed), to);
}

bool send_protected_locked(Endpoint& endpoint, std::uint8_t type, ByteView plaintext) {
    PeerRecord& peer = endpoint.peer();
    if (!peer.connected()) return false;
    return seal_and_send(endpoint.socket(), *peer.cipher, *peer.address, type, plaintext);
}

bool send_protected(Endpoint& endpoint, std::uint8_t type, ByteView plaintext) {
    MutexLock lock(endpoint.peer_lock());
    return send_protected_locked(endpoint, type, plaintext);
}

}  // namespace veilcast
