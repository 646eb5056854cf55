// Fakes behind the video pipeline's seams: a capture whose desktop changes when the test says,
// encoders that record what they were asked, and a clock that moves only when told.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "encoder/encoder.hpp"
#include "video/capture.hpp"
#include "video/gputimer.hpp"

namespace veilcast::test {

struct FakeClock {
    Instant at = veilcast::now();
    void advance(Duration by) { at += by; }
    std::function<Instant()> function() {
        return [this] { return at; };
    }
};

// What every fake capture of a test did; shared with the test, which outlives the captures.
struct CaptureLog {
    int opened = 0;
    int released = 0;
    std::vector<std::size_t> opened_indices;
    std::vector<std::uint32_t> timeouts;  // of acquire_frame
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resizes;
    int composed = 0;
    bool next_changes = false;                 // what acquire_frame reports
    bool restart_required = false;             // acquire_frame reports a mode change
    std::optional<std::string> acquire_error;  // fails acquire_frame when set
    std::function<void()> on_acquire;          // runs inside acquire_frame
    FakeClock* clock = nullptr;                // advanced by compose when set
    Duration compose_time{};
    PointerState pointer;
    std::optional<std::uint32_t> dpi;
    std::vector<FrameFormat> targets;                    // the formats asked of frame_target
    std::vector<std::string>* surface_events = nullptr;  // "free surface WxH" when set
};

// The picture of a fake capture: one per stream size, freed when no capture or encoder holds it.
struct FakeSurface {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::string>* events = nullptr;
    Picture picture;  // of a target in memory: the size only, no planes
    ~FakeSurface() {
        if (events != nullptr) events->push_back(format("free surface {}x{}", width, height));
    }
};

class FakeCapture final : public DesktopCapture {
public:
    FakeCapture(MonitorInfo monitor, CaptureLog& log) : monitor_(std::move(monitor)), log_(log) {
        width_ = static_cast<std::uint32_t>(monitor_.rect.right - monitor_.rect.left);
        height_ = static_cast<std::uint32_t>(monitor_.rect.bottom - monitor_.rect.top);
        stream_width_ = width_;
        stream_height_ = height_;
        ++log_.opened;
    }
    ~FakeCapture() override { ++log_.released; }

    const MonitorInfo& monitor() const override { return monitor_; }
    std::uint32_t desktop_width() const override { return width_; }
    std::uint32_t desktop_height() const override { return height_; }
    std::uint32_t stream_width() const override { return stream_width_; }
    std::uint32_t stream_height() const override { return stream_height_; }

    Result<CaptureOutcome> acquire_frame(std::uint32_t timeout_ms) override {
        log_.timeouts.push_back(timeout_ms);
        if (log_.on_acquire) log_.on_acquire();
        if (log_.acquire_error) return make_error(*log_.acquire_error);
        if (log_.restart_required) return CaptureOutcome::RestartRequired;
        return log_.next_changes ? CaptureOutcome::Changed : CaptureOutcome::Unchanged;
    }
    Status set_stream_size(std::uint32_t width, std::uint32_t height) override {
        log_.resizes.emplace_back(width, height);
        stream_width_ = width;
        stream_height_ = height;
        surface_.reset();
        return {};
    }
    Status compose_frame() override {
        ++log_.composed;
        if (log_.clock != nullptr) log_.clock->advance(log_.compose_time);
        return {};
    }
    const PointerState& pointer() const override { return log_.pointer; }
    std::optional<std::uint32_t> monitor_dpi() const override { return log_.dpi; }
    Result<FrameTarget> frame_target(FrameFormat format) override {
        log_.targets.push_back(format);
        if (!surface_) {
            surface_ = std::make_shared<FakeSurface>();
            surface_->width = stream_width_;
            surface_->height = stream_height_;
            surface_->events = log_.surface_events;
            surface_->picture.width = stream_width_;
            surface_->picture.height = stream_height_;
        }
        if (format.location == FrameLocation::D3D11Texture) {
            return FrameTarget(TextureTarget{nullptr, nullptr, format.format, stream_width_, stream_height_}, surface_);
        }
        surface_->picture.format = format.format;
        return FrameTarget(PictureTarget{&surface_->picture}, surface_);
    }
    ID3D11Device* d3d11_device() const override { return nullptr; }

private:
    std::shared_ptr<FakeSurface> surface_;
    MonitorInfo monitor_;
    CaptureLog& log_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t stream_width_ = 0;
    std::uint32_t stream_height_ = 0;
};

inline MonitorInfo monitor_at(std::string name, std::int32_t left, std::int32_t top, std::int32_t width,
                              std::int32_t height, std::uint32_t vendor = 0x10DE) {
    MonitorInfo monitor;
    monitor.name = std::move(name);
    monitor.adapter = "Test Adapter";
    monitor.rect = DesktopRect{left, top, left + width, top + height};
    monitor.vendor = vendor;
    return monitor;
}

// One encoder event: "open H264 1920x1080 60 fps 40000 kbps", "close #1", "bitrate 30000"...
struct EncoderLog {
    std::vector<Codec> available{Codec::H264, Codec::Hevc, Codec::Av1};
    std::vector<std::string> events;
    std::vector<bool> frames;             // key-frame flag of every encode after the probe
    std::vector<std::uint32_t> bitrates;  // set_bitrate calls
    std::size_t frame_size = 1000;        // bytes of each encoded frame
    FakeClock* clock = nullptr;           // advanced by every encode when set
    Duration encode_time{};
    int instances = 0;
};

class FakeEncoder final : public Encoder {
public:
    FakeEncoder(Codec codec, EncoderLog& log, FrameTarget target = {})
        : codec_(codec), log_(log), id_(++log.instances), target_(std::move(target)) {}
    ~FakeEncoder() override { log_.events.push_back(format("close #{}", id_)); }

    std::string name() const override { return "fake"; }
    Codec codec() const override { return codec_; }
    Result<EncodedFrame> encode(bool keyframe) override {
        if (log_.clock != nullptr) log_.clock->advance(log_.encode_time);
        output_.assign(log_.frame_size, static_cast<std::uint8_t>(0xA0 + id_));
        if (probed_) log_.frames.push_back(keyframe);
        probed_ = true;  // the opening's probe is not one of the session's frames
        return EncodedFrame{ByteView(output_), keyframe};
    }
    Status set_bitrate(std::uint32_t kbps) override {
        log_.bitrates.push_back(kbps);
        return {};
    }

private:
    Codec codec_;
    EncoderLog& log_;
    int id_;
    FrameTarget target_;  // held as a real encoder holds its surface
    bool probed_ = false;
    Bytes output_;
};

// One candidate named "fake" that opens the codecs the log says are available.
inline std::vector<EncoderCandidate> fake_candidates(EncoderLog& log, const EncoderConfig& config) {
    EncoderCandidate candidate;
    candidate.name = "fake";
    candidate.in_default_search = [](Codec, bool) { return true; };
    candidate.failure_text = [](Codec codec, const std::string& error) {
        return format("fake {}: {}", codec_enumerator_name(codec), error);
    };
    candidate.open = [&log, config](Codec codec, const FrameTarget& target) -> Result<std::unique_ptr<Encoder>> {
        bool available = false;
        for (Codec c : log.available) available = available || c == codec;
        if (!available) return make_error("not supported");
        log.events.push_back(format("open #{} {} {}x{} {} fps {} kbps", log.instances + 1, codec_enumerator_name(codec),
                                    config.width, config.height, config.fps, config.bitrate_kbps));
        return std::unique_ptr<Encoder>(std::make_unique<FakeEncoder>(codec, log, target));
    };
    return {candidate};
}

// A GPU whose intervals are all disjoint.
class UnreadableGpuTimer final : public GpuTimer {
public:
    void begin() override {}
    void end() override {}
    double read_ms() override { return std::numeric_limits<double>::quiet_NaN(); }
};

}  // namespace veilcast::test
