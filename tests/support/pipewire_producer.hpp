// A PipeWire video source for tests, on the daemon that PIPEWIRE_RUNTIME_DIR names: one format
// (optionally with a mandatory modifier, as DMA-BUF producers offer), padded rows, damage,
// header and cursor metadata, and frames pushed by the test (each sent in the next cycle of
// the node, which drives itself). It runs on a PipeWire thread loop of its own.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/pipewire_frames.hpp"

namespace veilcast::test {

// Set before the Producer is built and kept by it as a copy. The code writes 4 bytes per pixel
// whatever the format, so stride must be at least width * 4; a larger stride gives the rows
// padding.
struct ProducerOptions {
    std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::uint32_t stride = 64 * 4;
    bool dmabuf_only = false;  // the format carries a mandatory modifier, as DMA-BUF producers do
    bool sequence = true;      // header metadata with sequence numbers
};

// One frame to send: every pixel's bytes, the damage and a cursor.
struct ProducedFrame {
    std::uint8_t bytes[4] = {0, 0, 0, 0};  // in memory order
    // Left unset, the frame goes out with its damage regions zeroed, which a reader takes as an
    // empty list.
    std::optional<spa_region> damage;
    std::optional<spa_point> cursor;  // with a 2 × 2 BGRA bitmap, hot spot (1, 1)
    // Added to a running count that starts at 0: steps 1, 1, 2 give the sequence numbers 1, 2, 4,
    // so the reader sees that 3 is missing.
    std::uint64_t sequence_step = 1;  // 2: as if the frame before it was lost
};

// A video source node on a thread loop of its own; each push is sent in its next cycle.
class Producer {
public:
    // When the daemon cannot be reached, the constructor returns early and leaves stream_ null;
    // node_id() then reports SPA_ID_INVALID.
    explicit Producer(ProducerOptions options) : options_(options) {
        pw_init(nullptr, nullptr);
        thread_ = pw_thread_loop_new("producer", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(thread_), nullptr, 0);
        // Taken before the loop starts and held through the setup, so that no event runs on the
        // loop's thread while the stream and its listener are half made. Both ways out release it.
        pw_thread_loop_lock(thread_);
        pw_thread_loop_start(thread_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            pw_thread_loop_unlock(thread_);
            return;
        }
        stream_ = pw_stream_new(core_, "veilcast-test-producer",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            // A null param means that the format was cleared, and there is nothing to answer then.
            if (id == SPA_PARAM_Format && param) static_cast<Producer*>(data)->on_format();
        };
        events_.process = [](void* data) { static_cast<Producer*>(data)->on_process(); };
        // The stream keeps pointers to the hook, the event table and this object, so all three
        // have to stay where they are until the stream is destroyed. The mutex member already
        // rules out copying and moving a Producer.
        pw_stream_add_listener(stream_, &hook_, &events_, this);
        std::uint8_t pod[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
        spa_pod_frame object;
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b, options_.format);
        if (options_.dmabuf_only) {
            // Mandatory means that a consumer which does not name a modifier in its own formats
            // cannot agree on this one.
            spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
            spa_pod_builder_long(&b, 0);  // linear
        }
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(&b, options_.width, options_.height);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
        // 0/1 stands for a variable frame rate, which fits frames that are sent whenever a test
        // pushes one.
        spa_pod_builder_fraction(&b, 0, 1);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
        // DRIVER lets the stream start cycles itself, which push() relies on; MAP_BUFFERS asks for
        // mapped memory, so that on_process can write through the data pointer. Without the
        // RT_PROCESS flag, process events run on the thread loop, not on a realtime thread.
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(thread_);
    }
    ~Producer() {
        // The stream and then the core go while the loop is locked, so no callback is running on
        // them. The lock must be released before the stop, which joins the loop's thread. The
        // context still uses the loop, so the loop itself goes last.
        pw_thread_loop_lock(thread_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(thread_);
        pw_thread_loop_stop(thread_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(thread_);
    }

    // The node's id once the daemon gave it one.
    std::uint32_t node_id() {
        // Tries 200 times with 10 ms between, so about 2 s at most. The lock is dropped before the
        // sleep because the loop's thread needs it to handle the daemon's answer that brings the
        // id.
        for (int i = 0; i < 200; ++i) {
            pw_thread_loop_lock(thread_);
            const std::uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
            pw_thread_loop_unlock(thread_);
            if (id != SPA_ID_INVALID) return id;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return SPA_ID_INVALID;
    }

    void push(const ProducedFrame& frame) {
        {
            std::lock_guard lock(mutex_);
            // There is one slot, not a queue: a push made before the last frame was taken replaces
            // that frame.
            pending_ = frame;
        }
        // mutex_ is released before this lock is taken. The loop's thread holds the loop lock
        // while on_process waits for mutex_, so holding both here in the opposite order could
        // deadlock.
        pw_thread_loop_lock(thread_);
        pw_stream_trigger_process(stream_);
        pw_thread_loop_unlock(thread_);
    }

private:
    // Answers the agreed format with the buffer layout and the metadata the stream wants. The pods
    // are built one behind the other in the same array, and the params point into it, so it must
    // stay alive until the update call.
    void on_format() {
        std::uint8_t pod[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
        spa_pod_frame object;
        const spa_pod* params[4];
        // The first three params are sent in any case; the header one takes index 3 and raises the
        // count to 4 when sequence numbers are wanted.
        std::uint32_t count = 3;
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
        spa_pod_builder_int(&b, 4);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_blocks, 0);
        spa_pod_builder_int(&b, 1);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
        // Padding counts as part of the size: the default 256-byte stride and 48 rows give 12288
        // bytes in one block.
        spa_pod_builder_int(&b, static_cast<std::int32_t>(options_.stride * options_.height));
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
        spa_pod_builder_int(&b, static_cast<std::int32_t>(options_.stride));
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
        spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
        spa_pod_builder_id(&b, SPA_META_VideoDamage);
        spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
        // Room for four regions. on_process fills at most the first and zeroes the others, and a
        // region without a size ends the list.
        spa_pod_builder_int(&b, sizeof(spa_meta_region) * 4);
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
        spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
        spa_pod_builder_id(&b, SPA_META_Cursor);
        spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
        // on_process writes the cursor, the bitmap header and 16 bytes of pixels into this area,
        // so this 2 and the bitmap size there have to change together.
        spa_pod_builder_int(&b, static_cast<std::int32_t>(cursor_meta_size(2)));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
        spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
        spa_pod_builder_id(&b, SPA_META_Header);
        spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
        spa_pod_builder_int(&b, sizeof(spa_meta_header));
        if (options_.sequence) params[count++] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
        pw_stream_update_params(stream_, params, count);
    }

    void on_process() {
        std::optional<ProducedFrame> frame;
        {
            std::lock_guard lock(mutex_);
            // Taking the frame empties the slot, so a further cycle without a new push finds
            // nothing and sends nothing.
            frame = std::exchange(pending_, std::nullopt);
        }
        if (!frame) return;
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (!buffer) {
            // All buffers are out: the frame waits for the next push.
            std::lock_guard lock(mutex_);
            // A newer frame may have been pushed since the slot was emptied; it has priority, and
            // the older one is then dropped.
            if (!pending_) pending_ = frame;
            return;
        }
        spa_buffer* b = buffer->buffer;
        spa_data& d = b->datas[0];
        auto* pixels = static_cast<std::uint8_t*>(d.data);
        // Without a mapped address the pixels and the chunk stay untouched, but the metadata is
        // still filled in and the buffer is queued.
        if (pixels) {
            // With width 64 and stride 320, each row is first filled with 320 marker bytes and
            // then gets 256 bytes of pixels, leaving 64 marker bytes that a reader ignoring the
            // stride would show.
            for (std::uint32_t y = 0; y < options_.height; ++y) {
                std::memset(pixels + options_.stride * y, 0x5A, options_.stride);  // padding shows
                for (std::uint32_t x = 0; x < options_.width; ++x)
                    std::memcpy(pixels + options_.stride * y + x * 4, frame->bytes, 4);
            }
            d.chunk->offset = 0;
            d.chunk->size = options_.stride * options_.height;
            d.chunk->stride = static_cast<std::int32_t>(options_.stride);
        }
        if (auto* header =
                static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
            *header = spa_meta_header{};
            // The count moves on only for buffers that carry header metadata.
            sequence_ += frame->sequence_step;
            header->seq = sequence_;
        }
        if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
            auto* regions = static_cast<spa_meta_region*>(meta->data);
            const std::size_t count = meta->size / sizeof(spa_meta_region);
            // Buffers are reused, so damage from an earlier frame has to be cleared before the new
            // region goes in.
            std::memset(meta->data, 0, meta->size);
            if (frame->damage && count > 0) regions[0].region = *frame->damage;
        }
        if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_Cursor)) {
            auto* cursor = static_cast<spa_meta_cursor*>(meta->data);
            // Zeroing also sets the cursor id to 0, which tells the reader that there is no cursor
            // information in this frame.
            std::memset(meta->data, 0, meta->size);
            if (frame->cursor) {
                cursor->id = 1;
                cursor->position = *frame->cursor;
                cursor->hotspot = spa_point{1, 1};
                // Offsets chain the parts: the bitmap header follows the cursor struct, and the
                // pixels follow the bitmap header. Two rows of 8 bytes make the 16 bytes set to
                // opaque white.
                cursor->bitmap_offset = sizeof(spa_meta_cursor);
                auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
                bitmap->format = SPA_VIDEO_FORMAT_BGRA;
                bitmap->size = spa_rectangle{2, 2};
                bitmap->stride = 8;
                bitmap->offset = sizeof(spa_meta_bitmap);
                std::memset(SPA_PTROFF(bitmap, bitmap->offset, std::uint8_t), 0xFF, 16);
            }
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    ProducerOptions options_;
    pw_thread_loop* thread_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook hook_{};
    pw_stream_events events_{};
    std::mutex mutex_;
    std::optional<ProducedFrame> pending_;
    std::uint64_t sequence_ = 0;
};

}  // namespace veilcast::test
