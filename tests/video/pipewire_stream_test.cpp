// The PipeWire stream of the portal capture against a producer of the test's own on the Wayland
// test session's PipeWire daemon: layouts the portal on sway never sends (R G B, padded rows,
// cursor metadata with a bitmap), damage limiting the copy, and a producer that offers only
// DMA-BUF.
#include <gtest/gtest.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/pipewire_stream.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_session.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

struct ProducerOptions {
    std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::uint32_t stride = 64 * 4;
    bool dmabuf_only = false;  // the format carries a mandatory modifier, as DMA-BUF producers do
};

// One frame to send: every pixel's bytes, the damage and a cursor.
struct ProducedFrame {
    std::uint8_t bytes[4] = {0, 0, 0, 0};  // in memory order
    std::optional<spa_region> damage;
    std::optional<spa_point> cursor;  // with a 2 × 2 BGRA bitmap, hot spot (1, 1)
};

// A video source node on a thread loop of its own; each push is sent in its next cycle.
class Producer {
public:
    explicit Producer(ProducerOptions options) : options_(options) {
        pw_init(nullptr, nullptr);
        thread_ = pw_thread_loop_new("producer", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(thread_), nullptr, 0);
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
            if (id == SPA_PARAM_Format && param) static_cast<Producer*>(data)->on_format();
        };
        events_.process = [](void* data) { static_cast<Producer*>(data)->on_process(); };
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
            spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
            spa_pod_builder_long(&b, 0);  // linear
        }
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(&b, options_.width, options_.height);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(&b, 0, 1);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(thread_);
    }
    ~Producer() {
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
        for (int i = 0; i < 200; ++i) {
            pw_thread_loop_lock(thread_);
            const std::uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
            pw_thread_loop_unlock(thread_);
            if (id != SPA_ID_INVALID) return id;
            std::this_thread::sleep_for(10ms);
        }
        return SPA_ID_INVALID;
    }

    void push(const ProducedFrame& frame) {
        {
            std::lock_guard lock(mutex_);
            pending_ = frame;
        }
        pw_thread_loop_lock(thread_);
        pw_stream_trigger_process(stream_);
        pw_thread_loop_unlock(thread_);
    }

private:
    void on_format() {
        std::uint8_t pod[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
        spa_pod_frame object;
        const spa_pod* params[3];
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
        spa_pod_builder_int(&b, 4);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_blocks, 0);
        spa_pod_builder_int(&b, 1);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
        spa_pod_builder_int(&b, static_cast<std::int32_t>(options_.stride * options_.height));
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
        spa_pod_builder_int(&b, static_cast<std::int32_t>(options_.stride));
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
        spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
        spa_pod_builder_id(&b, SPA_META_VideoDamage);
        spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
        spa_pod_builder_int(&b, sizeof(spa_meta_region) * 4);
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
        spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
        spa_pod_builder_id(&b, SPA_META_Cursor);
        spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
        spa_pod_builder_int(&b, static_cast<std::int32_t>(cursor_meta_size(2)));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
        pw_stream_update_params(stream_, params, 3);
    }

    void on_process() {
        std::optional<ProducedFrame> frame;
        {
            std::lock_guard lock(mutex_);
            frame = std::exchange(pending_, std::nullopt);
        }
        if (!frame) return;
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (!buffer) {
            // All buffers are out: the frame waits for the next push.
            std::lock_guard lock(mutex_);
            if (!pending_) pending_ = frame;
            return;
        }
        spa_buffer* b = buffer->buffer;
        spa_data& d = b->datas[0];
        auto* pixels = static_cast<std::uint8_t*>(d.data);
        if (pixels) {
            for (std::uint32_t y = 0; y < options_.height; ++y) {
                std::memset(pixels + options_.stride * y, 0x5A, options_.stride);  // padding shows
                for (std::uint32_t x = 0; x < options_.width; ++x)
                    std::memcpy(pixels + options_.stride * y + x * 4, frame->bytes, 4);
            }
            d.chunk->offset = 0;
            d.chunk->size = options_.stride * options_.height;
            d.chunk->stride = static_cast<std::int32_t>(options_.stride);
        }
        if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
            auto* regions = static_cast<spa_meta_region*>(meta->data);
            const std::size_t count = meta->size / sizeof(spa_meta_region);
            std::memset(meta->data, 0, meta->size);
            if (frame->damage && count > 0) regions[0].region = *frame->damage;
        }
        if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_Cursor)) {
            auto* cursor = static_cast<spa_meta_cursor*>(meta->data);
            std::memset(meta->data, 0, meta->size);
            if (frame->cursor) {
                cursor->id = 1;
                cursor->position = *frame->cursor;
                cursor->hotspot = spa_point{1, 1};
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
};

class PipeWireStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session_.skip_reason().empty()) GTEST_SKIP() << session_.skip_reason();
        ASSERT_TRUE(session_.ok()) << session_.error();
    }

    // A consumer of the producer's node; the producer sends `first` until it is connected.
    Result<std::unique_ptr<PipeWireStream>> consume(Producer& producer, const ProducedFrame& first,
                                                    bool cursor = false) {
        const std::uint32_t node = producer.node_id();
        if (node == SPA_ID_INVALID) return make_error("the producer has no node");
        std::atomic<bool> connected{false};
        std::thread sender([&] {
            while (!connected) {
                producer.push(first);
                std::this_thread::sleep_for(20ms);
            }
        });
        PipeWireStreamOptions options;
        options.node_id = node;
        options.cursor_metadata = cursor;
        options.first_frame_timeout_ms = 3000;
        auto stream = PipeWireStream::connect(std::move(options));
        connected = true;
        sender.join();
        return stream;
    }

    // Waits for the next frame and takes what it changed.
    bool next_frame(PipeWireStream& stream, std::vector<ImageRect>& changed) {
        for (int i = 0; i < 100 && !stream.frame_pending(); ++i) {
            if (!stream.wait(20).ok()) return false;
        }
        if (!stream.frame_pending()) return false;
        stream.take_frame(changed);
        return true;
    }

    test::WaylandSession session_{{.mode = "640x360", .portal = true}};
    test::ScopedEnv runtime_{"PIPEWIRE_RUNTIME_DIR", session_.runtime_dir()};
};

TEST_F(PipeWireStreamTest, RgbFramesWithPaddedRowsArriveAsBgrxAndDamageLimitsTheCopy) {
    Producer producer({.format = SPA_VIDEO_FORMAT_RGBx, .width = 64, .height = 48, .stride = 300});
    auto stream = consume(producer, ProducedFrame{{10, 20, 30, 0}, std::nullopt, std::nullopt});
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    EXPECT_EQ((*stream)->width(), 64u);
    EXPECT_EQ((*stream)->height(), 48u);
    EXPECT_EQ((*stream)->video_format(), static_cast<std::uint32_t>(SPA_VIDEO_FORMAT_RGBx));
    std::vector<ImageRect> changed;
    ASSERT_TRUE(next_frame(**stream, changed));
    const std::uint8_t* image = (*stream)->image();
    // R G B x 10 20 30: B G R X 30 20 10 everywhere, the padding nowhere.
    EXPECT_EQ(image[0], 30);
    EXPECT_EQ(image[1], 20);
    EXPECT_EQ(image[2], 10);
    EXPECT_EQ(image[(64 * 47 + 63) * 4], 30);
    EXPECT_EQ(image[(64 * 47 + 63) * 4 + 2], 10);

    // A frame of another colour that says only a 8 × 4 rectangle changed: only it is copied.
    // (Frames sent while connecting may still come first: they change nothing here.)
    const ProducedFrame small{{200, 100, 50, 0}, spa_region{{16, 8}, {8, 4}}, std::nullopt};
    for (int i = 0; i < 100 && image[(64 * 9 + 17) * 4] != 50; ++i) {
        producer.push(small);
        ASSERT_TRUE((*stream)->wait(20).ok());
        if (!(*stream)->frame_pending()) continue;
        changed.clear();
        (*stream)->take_frame(changed);
    }
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (ImageRect{16, 8, 24, 12}));
    EXPECT_EQ(image[(64 * 9 + 17) * 4], 50) << "inside the damage: the new colour";
    EXPECT_EQ(image[(64 * 9 + 17) * 4 + 2], 200);
    EXPECT_EQ(image[(64 * 20 + 40) * 4], 30) << "outside: the old one";
}

TEST_F(PipeWireStreamTest, CursorMetadataGivesThePositionAndTheShape) {
    Producer producer({});
    auto stream = consume(producer, ProducedFrame{{1, 2, 3, 0}, std::nullopt, spa_point{20, 30}}, true);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    std::optional<CursorUpdate> cursor;
    for (int i = 0; i < 100 && !cursor; ++i) {
        producer.push(ProducedFrame{{1, 2, 3, 0}, std::nullopt, spa_point{20, 30}});
        ASSERT_TRUE((*stream)->wait(20).ok());
        cursor = (*stream)->take_cursor();
    }
    ASSERT_TRUE(cursor) << "no cursor metadata came";
    EXPECT_EQ(cursor->x, 20);
    EXPECT_EQ(cursor->y, 30);
    ASSERT_TRUE(cursor->shape);
    EXPECT_EQ(cursor->shape->info.width, 2u);
    EXPECT_EQ(cursor->shape->info.hot_x, 1);
    EXPECT_EQ(cursor->shape->pixels.size(), 16u);
}

TEST_F(PipeWireStreamTest, AProducerThatOffersOnlyDmabufIsRefusedWithATextThatSaysSo) {
    Producer producer({.dmabuf_only = true});
    auto stream = consume(producer, ProducedFrame{});
    ASSERT_FALSE(stream.ok()) << "a DMA-BUF-only producer is not read";
    EXPECT_NE(stream.error().message.find("not DMA-BUF"), std::string::npos) << stream.error().message;
}

}  // namespace
}  // namespace veilcast
