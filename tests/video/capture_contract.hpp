// The behaviour every capture backend owes the session, as one suite: a backend's test file
// supplies a rig (how to open a capture of a monitor of known size, draw on it and change its
// mode) and instantiates the suite with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "video/capture.hpp"
#include "video/snapshot.hpp"

namespace veilcast::test {

class CaptureRig {
public:
    virtual ~CaptureRig() = default;
    // A capture whose desktop is at least 256 × 256, nothing drawn on it yet.
    virtual std::unique_ptr<DesktopCapture> open() = 0;
    // Fills a rectangle of the captured monitor (its own coordinates) with 0xRRGGBB.
    virtual void draw(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) = 0;
    // Changes the captured monitor's mode (size or rotation).
    virtual void change_mode() = 0;
    // The format the backend composes, and one it cannot prepare.
    virtual FrameFormat composed_format() const = 0;
    virtual FrameFormat foreign_format() const = 0;
};

using RigFactory = std::function<std::unique_ptr<CaptureRig>()>;

struct CaptureContractParam {
    std::string name;
    RigFactory make;
    friend void PrintTo(const CaptureContractParam& param, std::ostream* out) { *out << param.name; }
};

class CaptureContract : public ::testing::TestWithParam<CaptureContractParam> {
protected:
    void SetUp() override {
        rig_ = GetParam().make();
        if (IsSkipped()) return;  // the rig's programs are not installed
        ASSERT_TRUE(rig_);
        capture_ = rig_->open();
        ASSERT_TRUE(capture_);
    }

    CaptureOutcome acquire(std::uint32_t timeout_ms) {
        auto outcome = capture_->acquire_frame(timeout_ms);
        EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().message);
        return outcome.ok() ? *outcome : CaptureOutcome::RestartRequired;
    }
    // Polls streaming acquires for up to a second until one is not Unchanged.
    CaptureOutcome next_news() {
        for (int i = 0; i < 60; ++i) {
            const CaptureOutcome outcome = acquire(kMaxAcquireTimeoutMs);
            if (outcome != CaptureOutcome::Unchanged) return outcome;
        }
        return CaptureOutcome::Unchanged;
    }
    // The colour of the composed picture at a point, 0xRRGGBB.
    std::uint32_t composed_at(std::uint32_t x, std::uint32_t y) {
        EXPECT_TRUE(capture_->compose_frame().ok());
        auto image = read_composed_picture(*capture_);
        EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().message);
        if (!image.ok() || x >= image->width || y >= image->height) return 0xFFFFFFFF;
        const std::uint8_t* p = image->pixels.data() + image->stride * y + std::size_t{x} * 4;
        return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
    static bool near(std::uint32_t a, std::uint32_t b) {
        for (int shift : {0, 8, 16}) {
            const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
            if (d > 6 || d < -6) return false;
        }
        return true;
    }

    std::unique_ptr<CaptureRig> rig_;
    std::unique_ptr<DesktopCapture> capture_;
};

// The first acquire hands out the picture taken at opening; then nothing is new.
TEST_P(CaptureContract, FirstAcquireIsChangedAndAQuietDesktopIsUnchanged) {
    EXPECT_EQ(acquire(0), CaptureOutcome::Changed);
    capture_->set_draw_pointer(false);
    EXPECT_EQ(acquire(kMaxAcquireTimeoutMs), CaptureOutcome::Unchanged);
    EXPECT_EQ(acquire(kMaxAcquireTimeoutMs), CaptureOutcome::Unchanged);
}

TEST_P(CaptureContract, ADrawingIsReportedAndComposed) {
    ASSERT_EQ(acquire(0), CaptureOutcome::Changed);
    capture_->set_draw_pointer(false);
    rig_->draw(40, 50, 64, 48, 0xFF0000);
    EXPECT_EQ(next_news(), CaptureOutcome::Changed);
    EXPECT_TRUE(near(composed_at(60, 70), 0xFF0000)) << std::hex << composed_at(60, 70);
    EXPECT_FALSE(near(composed_at(20, 20), 0xFF0000));
}

// An idle wait may skip taking the image, but it reports the change and the composition that
// follows shows it.
TEST_P(CaptureContract, AnIdleWaitReportsTheChangeAndTheCompositionShowsIt) {
    ASSERT_EQ(acquire(0), CaptureOutcome::Changed);
    capture_->set_draw_pointer(false);
    rig_->draw(100, 100, 32, 32, 0x00FF00);
    EXPECT_EQ(acquire(kIdleAcquireTimeoutMs), CaptureOutcome::Changed);
    EXPECT_TRUE(near(composed_at(110, 110), 0x00FF00)) << std::hex << composed_at(110, 110);
}

TEST_P(CaptureContract, AModeChangeIsARestartForGood) {
    ASSERT_EQ(acquire(0), CaptureOutcome::Changed);
    rig_->change_mode();
    CaptureOutcome outcome = CaptureOutcome::Unchanged;
    for (int i = 0; i < 20 && outcome != CaptureOutcome::RestartRequired; ++i) {
        outcome = acquire(kIdleAcquireTimeoutMs);
    }
    EXPECT_EQ(outcome, CaptureOutcome::RestartRequired);
    EXPECT_EQ(acquire(0), CaptureOutcome::RestartRequired);
    auto change = acquire_change(*capture_, 0);
    ASSERT_FALSE(change.ok());
    EXPECT_EQ(change.error().message, "desktop resolution changed, restart required");
}

// A target keeps its surface through a resize; the new target has the new size.
TEST_P(CaptureContract, TargetsKeepTheirSurfaceThroughAResizeAndForeignFormatsFail) {
    auto before = capture_->frame_target(rig_->composed_format());
    ASSERT_TRUE(before.ok()) << before.error().message;
    EXPECT_EQ(before->width(), capture_->desktop_width());
    const std::weak_ptr<const void> old_surface = before->owner();
    ASSERT_TRUE(capture_->set_stream_size(128, 72).ok());
    auto after = capture_->frame_target(rig_->composed_format());
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(after->format(), rig_->composed_format());
    EXPECT_EQ(after->width(), 128u);
    EXPECT_EQ(after->height(), 72u);
    EXPECT_FALSE(old_surface.expired()) << "the old target still holds its surface";
    before = make_error("released");
    EXPECT_TRUE(old_surface.expired()) << "and only it did";

    EXPECT_FALSE(capture_->frame_target(rig_->foreign_format()).ok());
}

}  // namespace veilcast::test
