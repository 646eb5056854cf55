#include "platform/linux/pipewire_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"

namespace veilcast {

struct PipeWireStream::Events {
    spa_hook core_hook{};
    spa_hook stream_hook{};
    spa_hook registry_hook{};
    pw_registry_events registry{};
    pw_core_events core{};
    pw_stream_events stream{};
};

namespace {

constexpr std::uint32_t kMaxDamageRegions = 16;
constexpr std::uint32_t kMaxCursorSize = 256;
constexpr auto kFirstFrameGrace = std::chrono::milliseconds(500);
// Why a producer and this stream may not agree: a desktop that offers only DMA-BUF.
constexpr char kReadableText[] = "this capture reads shared-memory BGRx, BGRA, RGBx or RGBA, not DMA-BUF";

PipeWireStream* self(void* data) { return static_cast<PipeWireStream*>(data); }

void add_rectangle(spa_pod_builder* b, std::uint32_t w, std::uint32_t h) { spa_pod_builder_rectangle(b, w, h); }

// Any size of a readable shared-memory format, at any frame rate.
const spa_pod* enum_format(spa_pod_builder* b) {
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
    const auto formats = readable_video_formats();
    spa_pod_builder_id(b, formats.front());
    for (std::uint32_t f : formats) spa_pod_builder_id(b, f);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    add_rectangle(b, 1920, 1080);
    add_rectangle(b, 1, 1);
    add_rectangle(b, 16384, 16384);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_fraction(b, 1000, 1);
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* buffers_param(spa_pod_builder* b) {
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* meta_param(spa_pod_builder* b, std::uint32_t type, std::int32_t least, std::int32_t most) {
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(b, type);
    spa_pod_builder_prop(b, SPA_PARAM_META_size, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(b, most);
    spa_pod_builder_int(b, least);
    spa_pod_builder_int(b, most);
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

}  // namespace

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::connect(PipeWireStreamOptions options) {
    std::unique_ptr<PipeWireStream> stream(new PipeWireStream());
    const std::uint32_t timeout_ms = options.first_frame_timeout_ms;
    if (auto started = stream->start(std::move(options)); !started) return std::move(started).take_error();
    // The format, so that the size is known; then a little while for a first frame. A desktop
    // that sends frames only on change may send none until something changes (sway keeps what
    // it told the portal before: a second screen cast of a still screen waits for a change):
    // the image starts black and the first frame, whenever it comes, is taken whole.
    using Clock = std::chrono::steady_clock;
    const auto wait_for = [&stream](Clock::time_point deadline, auto done) -> Status {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return make_error("timed out");
            if (auto waited = stream->wait(static_cast<std::uint32_t>(left.count())); !waited) return waited;
        }
        return {};
    };
    const Clock::time_point start = Clock::now();
    if (auto agreed = wait_for(start + std::chrono::milliseconds(timeout_ms), [&] { return stream->negotiated_; });
        !agreed) {
        if (stream->failure_) return std::move(agreed).take_error();
        return make_error(
            format("the PipeWire stream agreed on no format within {} ms: {}", timeout_ms, kReadableText));
    }
    auto first = wait_for(Clock::now() + kFirstFrameGrace, [&] { return stream->frame_pending(); });
    if (stream->failure_) return make_error(*stream->failure_);
    if (!first) log_line("portal: no picture from the desktop yet: it shows once something on the screen changes");
    return stream;
}

Status PipeWireStream::start(PipeWireStreamOptions options) {
    pw_init(nullptr, nullptr);
    cursor_metadata_ = options.cursor_metadata;
    loop_ = pw_loop_new(nullptr);
    if (!loop_) return make_error(format("PipeWire: no loop: {}", std::strerror(errno)));
    pw_loop_enter(loop_);
    context_ = pw_context_new(loop_, nullptr, 0);
    if (!context_) return make_error(format("PipeWire: no context: {}", std::strerror(errno)));
    core_ = options.remote ? pw_context_connect_fd(context_, options.remote.release(), nullptr, 0)
                           : pw_context_connect(context_, nullptr, 0);
    if (!core_) return make_error(format("cannot connect to PipeWire: {}", std::strerror(errno)));

    events_ = std::make_unique<Events>();
    events_->core.version = PW_VERSION_CORE_EVENTS;
    events_->core.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        if (res == -EPIPE) {
            self(data)->fail("the PipeWire daemon went away");
        } else {
            self(data)->fail(format("PipeWire: {}", message ? message : std::strerror(-res)));
        }
    };
    pw_core_add_listener(core_, &events_->core_hook, &events_->core, this);
    // A producer that ends (the portal's backend quits) leaves the stream silent, not failed.
    node_id_ = options.node_id;
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_) {
        events_->registry.version = PW_VERSION_REGISTRY_EVENTS;
        events_->registry.global_remove = [](void* data, std::uint32_t id) {
            PipeWireStream* s = self(data);
            if (s->node_id_ != 0 && id == s->node_id_) s->fail(kProducerGoneText);
        };
        pw_registry_add_listener(registry_, &events_->registry_hook, &events_->registry, this);
    }

    stream_ = pw_stream_new(core_, "veilcast",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return make_error(format("PipeWire: no stream: {}", std::strerror(errno)));
    events_->stream.version = PW_VERSION_STREAM_EVENTS;
    events_->stream.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        PipeWireStream* s = self(data);
        if (state == PW_STREAM_STATE_ERROR) {
            const std::string why = error ? error : "unknown error";
            if (!s->streaming_) {
                s->fail(format("the PipeWire stream failed before its first frame: {}; {}", why, kReadableText));
            } else {
                s->fail(format("the PipeWire stream failed: {}", why));
            }
        } else if (state == PW_STREAM_STATE_UNCONNECTED && s->streaming_) {
            s->fail("the PipeWire stream ended");
        }
    };
    events_->stream.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format && param) self(data)->on_format(param);
    };
    events_->stream.process = [](void* data) { self(data)->on_process(); };
    pw_stream_add_listener(stream_, &events_->stream_hook, &events_->stream, this);

    std::uint8_t pod[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    const spa_pod* params[] = {enum_format(&builder)};
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, options.node_id ? options.node_id : PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (connected < 0)
        return make_error(
            format("PipeWire: cannot connect the stream to node {}: {}", options.node_id, std::strerror(-connected)));
    return {};
}

PipeWireStream::~PipeWireStream() {
    if (stream_) {
        pw_stream_destroy(stream_);
    }
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) {
        pw_loop_leave(loop_);
        pw_loop_destroy(loop_);
    }
}

void PipeWireStream::fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
}

void PipeWireStream::on_format(const spa_pod* param) {
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
        fail("the PipeWire stream agreed on a format that is not raw video");
        return;
    }
    if (spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier)) {
        fail(kDmabufOnlyText);
        return;
    }
    const auto order = channel_order(info.format);
    if (!order) {
        fail(format("the PipeWire stream agreed on video format {}, which this capture cannot read", info.format));
        return;
    }
    if (negotiated_) {
        if (info.size.width != width_ || info.size.height != height_) size_changed_ = true;
        if (*order != order_) size_changed_ = true;  // a new layout needs a new capture as well
        return;
    }
    negotiated_ = true;
    width_ = info.size.width;
    height_ = info.size.height;
    format_ = info.format;
    order_ = *order;
    image_.assign(std::size_t{width_} * height_ * 4, 0);

    std::uint8_t pod[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    const spa_pod* params[4];
    std::uint32_t count = 0;
    params[count++] = buffers_param(&builder);
    params[count++] = meta_param(&builder, SPA_META_Header, sizeof(spa_meta_header), sizeof(spa_meta_header));
    params[count++] = meta_param(&builder, SPA_META_VideoDamage, sizeof(spa_meta_region),
                                 sizeof(spa_meta_region) * kMaxDamageRegions);
    if (cursor_metadata_) {
        params[count++] = meta_param(&builder, SPA_META_Cursor, static_cast<std::int32_t>(cursor_meta_size(1)),
                                     static_cast<std::int32_t>(cursor_meta_size(kMaxCursorSize)));
    }
    pw_stream_update_params(stream_, params, count);
}

void PipeWireStream::on_process() {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
        spa_buffer* b = buffer->buffer;
        if (cursor_metadata_) {
            if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_Cursor)) {
                if (auto update = read_cursor_meta(meta->data, meta->size)) {
                    // A shape stays owed until taken, even when a later update only moves it.
                    if (!update->shape && cursor_ && cursor_->shape) update->shape = std::move(cursor_->shape);
                    cursor_ = std::move(update);
                }
            }
        }
        // Damage says what changed since the producer's previous frame: after a buffer that
        // did not come (a gap in the sequence numbers) the whole frame is copied. Buffers
        // without a picture count too.
        if (const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
            if (last_sequence_ && header->seq != *last_sequence_ + 1) whole_next_ = true;
            last_sequence_ = header->seq;
        }
        if (b->n_datas < 1 || failure_ || size_changed_) {
            pw_stream_queue_buffer(stream_, buffer);
            continue;
        }
        const spa_data& d = b->datas[0];
        if (d.type == SPA_DATA_DmaBuf) {
            fail(kDmabufOnlyText);
            pw_stream_queue_buffer(stream_, buffer);
            continue;
        }
        // A buffer without a picture (a cursor update alone) or one that lies about its size.
        const std::size_t stride =
            d.chunk && d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : std::size_t{width_} * 4;
        const bool picture =
            d.data && d.chunk && d.chunk->size > 0 && (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 &&
            stride >= std::size_t{width_} * 4 && height_ > 0 &&
            std::size_t{d.chunk->offset} + stride * (height_ - 1) + std::size_t{width_} * 4 <= d.maxsize;
        if (!picture) {
            pw_stream_queue_buffer(stream_, buffer);
            continue;
        }
        std::vector<ImageRect> damage;
        if (!whole_next_) {
            if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
                damage = damage_rects(
                    {static_cast<const spa_meta_region*>(meta->data), meta->size / sizeof(spa_meta_region)}, width_,
                    height_);
            }
        }
        if (damage.empty()) damage.assign(1, ImageRect{0, 0, width_, height_});
        const auto* frame = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        for (const ImageRect& r : damage) {
            copy_frame_rect(frame, stride, order_, image_.data(), std::size_t{width_} * 4, r);
            add_owed_rect(changed_, r);
        }
        pw_stream_queue_buffer(stream_, buffer);
        whole_next_ = false;
        pending_ = true;
        streaming_ = true;
    }
}

Status PipeWireStream::wait(std::uint32_t timeout_ms) {
    if (failure_) return make_error(*failure_);
    int result = pw_loop_iterate(loop_, static_cast<int>(timeout_ms));
    while (result > 0) result = pw_loop_iterate(loop_, 0);
    if (result < 0 && result != -EINTR) fail(format("PipeWire: the loop failed: {}", std::strerror(-result)));
    if (failure_) return make_error(*failure_);
    return {};
}

void PipeWireStream::take_frame(std::vector<ImageRect>& changed) {
    for (const ImageRect& r : changed_) add_owed_rect(changed, r);
    changed_.clear();
    pending_ = false;
}

std::optional<CursorUpdate> PipeWireStream::take_cursor() { return std::exchange(cursor_, std::nullopt); }

}  // namespace veilcast
