// A PipeWire video stream consumed on the thread that uses it: a pw_loop of its own, iterated
// only from wait (no PipeWire thread of ours). It asks for shared-memory buffers (MemFd,
// MemPtr) in BGRx, BGRA, RGBx or RGBA at any size, with damage, header and (when asked) cursor
// metadata. Each frame's damaged parts are copied into the stream's B G R X image as the frame
// arrives and the buffer goes straight back: a producer with few buffers (the portal on sway
// has two) loses frames while a consumer holds one. A gap in the frames' sequence numbers
// copies the next frame whole. Only one thread uses a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "platform/linux/pipewire_frames.hpp"
#include "platform/linux/unique_fd.hpp"

struct pw_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_buffer;
struct pw_registry;

namespace veilcast {

inline constexpr char kProducerGoneText[] = "the desktop's screen-cast stream went away";
inline constexpr char kDmabufOnlyText[] =
    "the desktop hands its screen only in DMA-BUF buffers, which this capture cannot read (it reads shared memory)";

struct PipeWireStreamOptions {
    // The remote's descriptor (the portal's); none: the default PipeWire daemon.
    UniqueFd remote;
    std::uint32_t node_id = 0;  // the node to connect to (0: any)
    bool cursor_metadata = false;
    std::uint32_t first_frame_timeout_ms = 5000;  // for the format
};

class PipeWireStream {
public:
    // Connects and waits for the format (up to first_frame_timeout_ms) and briefly for a first
    // frame; without one the image starts black.
    static Result<std::unique_ptr<PipeWireStream>> connect(PipeWireStreamOptions options);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // The size agreed first; the image has it for the stream's life.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t video_format() const { return format_; }

    // Dispatches what PipeWire sent, waiting up to `timeout_ms` for something to arrive.
    // An error once the stream failed (the daemon went away, DMA-BUF only, ...); it stays.
    Status wait(std::uint32_t timeout_ms);
    // A later format of another size: the stream cannot follow it.
    bool size_changed() const { return size_changed_; }
    // A frame arrived since the last take.
    bool frame_pending() const { return pending_; }
    // The kept image: the stream's size, rows of 4 × width bytes, B G R X. Frames change it only
    // inside wait; between waits the caller may draw into it if it restores what it drew over.
    std::uint8_t* image() { return image_.data(); }
    // Adds the parts that frames changed since the last take to `changed`.
    void take_frame(std::vector<ImageRect>& changed);
    // Cursor updates from the metadata since the last call, the newest last folded in.
    std::optional<CursorUpdate> take_cursor();

    struct Events;

private:
    PipeWireStream() = default;
    Status start(PipeWireStreamOptions options);
    void fail(std::string message);
    void on_format(const struct spa_pod* param);
    void on_process();

    ::pw_loop* loop_ = nullptr;
    ::pw_context* context_ = nullptr;
    ::pw_core* core_ = nullptr;
    ::pw_stream* stream_ = nullptr;
    ::pw_registry* registry_ = nullptr;  // tells when the producer's node goes
    std::uint32_t node_id_ = 0;
    std::unique_ptr<Events> events_;

    bool cursor_metadata_ = false;
    bool negotiated_ = false;
    bool size_changed_ = false;
    bool streaming_ = false;  // a frame came
    std::optional<std::string> failure_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t format_ = 0;
    ChannelOrder order_ = ChannelOrder::Bgr;

    std::vector<std::uint8_t> image_;
    std::vector<ImageRect> changed_;  // since the last take
    bool pending_ = false;
    bool whole_next_ = true;  // the next frame is copied whole (the first; one after a gap)
    std::optional<std::uint64_t> last_sequence_;
    std::optional<CursorUpdate> cursor_;
};

}  // namespace veilcast
