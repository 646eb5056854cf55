// The PipeWire stream of the portal capture against a producer of the test's own on the Wayland
// test session's PipeWire daemon: layouts the portal on sway never sends (R G B, padded rows,
// cursor metadata with a bitmap), damage limiting the copy, and a producer that offers only
// DMA-BUF.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/pipewire_stream.hpp"
#include "support/pipewire_producer.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_session.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::ProducedFrame;
using test::Producer;
using test::ProducerOptions;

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
    // Without sequence numbers: a frame lost on the way would otherwise copy the next one whole.
    Producer producer({.format = SPA_VIDEO_FORMAT_RGBx, .width = 64, .height = 48, .stride = 300, .sequence = false});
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

// Damage tells what changed since the producer's previous frame: after a lost one it does not
// tell enough, and the frame is copied whole.
TEST_F(PipeWireStreamTest, AFrameAfterAGapInTheSequenceIsCopiedWhole) {
    Producer producer({});
    auto stream = consume(producer, ProducedFrame{{10, 10, 10, 0}, std::nullopt, std::nullopt});
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    const std::uint8_t* image = (*stream)->image();
    std::vector<ImageRect> changed;
    const ImageRect small_rect{16, 8, 24, 12};
    // Frames in sequence with a small damage: only it is taken (each frame is waited for before
    // the next is sent).
    const auto send_and_take = [&](const ProducedFrame& frame) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            producer.push(frame);  // again when it did not come (the producer had no buffer)
            for (int i = 0; i < 5 && !(*stream)->frame_pending(); ++i) {
                if (!(*stream)->wait(20).ok()) return false;
            }
            if (!(*stream)->frame_pending()) continue;
            changed.clear();
            (*stream)->take_frame(changed);
            return true;
        }
        return false;
    };
    const ProducedFrame small{{90, 90, 90, 0}, spa_region{{16, 8}, {8, 4}}, std::nullopt};
    bool damage_only = false;
    for (int i = 0; i < 200 && !damage_only; ++i) {
        ASSERT_TRUE(send_and_take(small));
        damage_only = changed.size() == 1 && changed[0] == small_rect;
    }
    ASSERT_TRUE(damage_only);
    // One frame lost before the next: the whole frame, though its damage is small.
    ProducedFrame after_gap{{200, 200, 200, 0}, spa_region{{16, 8}, {8, 4}}, std::nullopt};
    after_gap.sequence_step = 2;
    for (int i = 0; i < 50 && image[(64 * 9 + 17) * 4] != 200; ++i) ASSERT_TRUE(send_and_take(after_gap));
    ASSERT_EQ(image[(64 * 9 + 17) * 4], 200);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (ImageRect{0, 0, 64, 48}));
    EXPECT_EQ(image[(64 * 20 + 40) * 4], 200) << "outside the damage too";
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
