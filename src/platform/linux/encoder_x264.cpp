#include "platform/linux/encoder_x264.hpp"

#include <cstdint>

extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/cpu_budget.hpp"
#include "core/format.hpp"
#include "encoder/picture_check.hpp"
#include "platform/linux/cpu_limits.hpp"

namespace veilcast {

namespace {

constexpr std::size_t kOutputCapacity = 8 * 1024 * 1024;
constexpr std::uint32_t kMinKbps = 500;
constexpr std::uint32_t kMaxKbps = 500000;
// No periodic key frames.
constexpr int kInfiniteGop = X264_KEYINT_MAX_INFINITE;
constexpr int kMacroblock = 16;
constexpr std::size_t kMaxHintSlots = 4;

// Our preset 1 (fastest) to 7; anything else is the fastest. The slower x264 presets are left
// out: their latency does not fit a live stream.
const char* x264_preset(std::uint32_t preset) {
    static constexpr std::array<const char*, 7> names{"ultrafast", "superfast", "veryfast", "faster",
                                                      "fast",      "medium",    "medium"};
    return preset >= 1 && preset <= 7 ? names[preset - 1] : names[0];
}

// The rate buffer in frames: two (with exactly one, x264's rate control collapses); one large
// buffer for all pictures raised the latency of a sudden change on a still desktop from 12.5 to
// 17 ms (change to complete frame). A key frame that must fit two frames comes out blurred, so
// a key frame (at most one a second) is encoded by a freshly opened x264, and the P pictures
// after it go back to two frames. That x264's buffer holds half a second and starts full: the
// key frame takes at most half a second of the target rate (x264 also keeps it within the
// level's minimum compression ratio, 1.57 MB at 1080p), so the bitrate stays within 1.5 times
// the target even when the headset loses frames all the time. Left to itself, a fresh x264
// takes its first quantizer from a guess (QP 25 at 40 Mbit/s, 37 at 10 Mbit/s on a desktop);
// the key frame's zone asks for the finest one in its first picture, which the rate buffer
// raises as far as it must, and an I/P quantizer ratio of 1 lets the P pictures after the key
// frame start from its quantizer rather than a coarser one (which blurred the first of them).
// bench/keyframe_psnr.cpp, 1080p60, first picture after a key frame against the steady state,
// without -> with: textured desktop with a sliding panel 41.8 -> 51.7 dB against 54.8 at 40
// Mbit/s (key frame 0.63 -> 1.03 MB), 29.5 -> 41.1 dB against 42.2 at 10 Mbit/s (0.31 -> 0.62
// MB, the whole buffer). A still desktop converges to near-lossless (QP 0, 64 dB at 40 Mbit/s),
// which no key frame within these bounds reaches: 41.7 -> 51.6 dB.
constexpr std::int64_t kRateBufferFrames = 2;

// Half a second of pictures (never fewer than the P pictures' buffer).
std::int64_t key_frame_buffer_frames(std::uint32_t fps) { return std::max<std::int64_t>(fps / 2, kRateBufferFrames); }

// Constant bitrate: target = maximum; the buffer in kbit.
void set_rate(x264_param_t& params, std::uint32_t kbps, std::uint32_t fps, std::int64_t buffer_frames) {
    const std::int64_t bits = static_cast<std::int64_t>(kbps) * 1000;
    params.rc.i_rc_method = X264_RC_ABR;
    params.rc.i_bitrate = static_cast<int>(kbps);
    params.rc.i_vbv_max_bitrate = static_cast<int>(kbps);
    params.rc.i_vbv_buffer_size = static_cast<int>(buffer_frames * bits / fps / 1000);
}

bool valid_config(const EncoderConfig& config) {
    return config.width >= 1 && config.width <= 8192 && config.height >= 1 && config.height <= 8192 &&
           config.fps >= 1 && config.fps <= 240 && config.bitrate_kbps >= kMinKbps && config.bitrate_kbps <= kMaxKbps;
}

// Removes the H.264 SEI units (type 6) of an Annex B stream in place and returns the new size.
// A freshly opened x264 writes its version and options as an SEI into its first picture; the
// key frames of a stream carry only the parameter sets and the picture itself.
std::size_t drop_h264_sei(std::uint8_t* data, std::size_t size) {
    std::vector<std::size_t> starts;  // the start of every unit (its start code)
    for (std::size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    if (starts.empty()) return size;
    starts.push_back(size);
    std::size_t out = starts[0];
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::size_t begin = starts[k], end = starts[k + 1];
        const std::size_t header = begin + (data[begin + 2] == 1 ? 3 : 4);
        if (header < end && (data[header] & 0x1F) == 6) continue;
        std::memmove(data + out, data + begin, end - begin);
        out += end - begin;
    }
    return out;
}

struct X264Close {
    void operator()(x264_t* x264) const { x264_encoder_close(x264); }
};
using X264Ptr = std::unique_ptr<x264_t, X264Close>;

// One picture's macroblock hints, handed to x264 with the picture and given back through its
// free callback, which receives only the flags' address: the slot's own address sits in front
// of the flags.
class HintSlot {
public:
    explicit HintSlot(std::size_t macroblocks) : bytes_(kLead + macroblocks) {
        HintSlot* self = this;
        std::memcpy(bytes_.data(), &self, sizeof self);
    }
    std::uint8_t* flags() { return bytes_.data() + kLead; }
    std::size_t size() const { return bytes_.size() - kLead; }
    bool held() const { return held_.load(std::memory_order_acquire); }
    void hold() { held_.store(true, std::memory_order_release); }
    void let_go() { held_.store(false, std::memory_order_release); }

    // x264's mb_info_free.
    static void release(void* flags) {
        HintSlot* slot = nullptr;
        std::memcpy(&slot, static_cast<std::uint8_t*>(flags) - kLead, sizeof slot);
        slot->let_go();
    }

private:
    static constexpr std::size_t kLead = 16;
    std::vector<std::uint8_t> bytes_;
    std::atomic<bool> held_{false};
};

class X264Encoder final : public Encoder {
public:
    static Result<std::unique_ptr<Encoder>> open(const FrameTarget& target, const EncoderConfig& config,
                                                 unsigned threads);

    ~X264Encoder() override {
        x264_.reset();  // before the hint slots it may still hold
    }

    std::string name() const override { return "libx264"; }
    Codec codec() const override { return Codec::H264; }
    Result<EncodedFrame> encode(bool keyframe) override;
    Status set_bitrate(std::uint32_t kbps) override;

private:
    X264Encoder(FrameTarget target, const EncoderConfig& config, unsigned threads)
        : target_(std::move(target)), picture_(target_.picture()), config_(config), threads_(threads) {}

    // key_frame: an x264 for a key frame, whose rate buffer holds half a second and starts full.
    Status open_x264(bool key_frame);
    Status check_picture() const;
    Status prepare_key_frame();
    Status reconfigure();
    // The hints for this picture, or null when every macroblock may have changed.
    std::uint8_t* hints_for(bool keyframe);
    std::string error_text(std::string_view what);
    static void log(void* self, int level, const char* pattern, va_list args);

    const FrameTarget target_;  // keeps the picture alive while the encoder reads it
    const Picture* picture_;
    EncoderConfig config_;
    unsigned threads_;
    x264_param_t params_{};  // those of the running x264, changed for its reconfigurations
    x264_zone_t key_zone_{};
    X264Ptr x264_;
    std::unique_ptr<std::uint8_t[]> output_;  // its pages are taken only as far as frames fill it
    std::int64_t next_pts_ = 0;
    bool large_buffer_ = false;                      // the running x264 has the key frames' buffer now
    bool fresh_x264_ = false;                        // its first picture is next
    std::optional<std::int64_t> last_large_key_;     // the picture number of the last large key frame
    std::optional<std::uint64_t> last_composition_;  // of the last picture encoded
    std::deque<HintSlot> hint_slots_;
    std::string last_log_error_;
};

void X264Encoder::log(void* self, int level, const char* pattern, va_list args) {
    if (level > X264_LOG_ERROR) return;
    char line[512];
    std::vsnprintf(line, sizeof line, pattern, args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) static_cast<X264Encoder*>(self)->last_log_error_ = std::move(text);
}

std::string X264Encoder::error_text(std::string_view what) {
    std::string message(what);
    if (!last_log_error_.empty()) {
        message += format(" ({})", last_log_error_);
        last_log_error_.clear();
    }
    return message;
}

Result<std::unique_ptr<Encoder>> X264Encoder::open(const FrameTarget& target, const EncoderConfig& config,
                                                   unsigned threads) {
    if (!valid_config(config)) return make_error("invalid arguments");
    if (threads == 0) threads = x264_threads(process_usable_cpus());
    std::unique_ptr<X264Encoder> encoder(new X264Encoder(target, config, threads));
    if (auto checked = encoder->check_picture(); !checked) return std::move(checked).take_error();
    if (auto opened = encoder->open_x264(/*key_frame=*/false); !opened) return std::move(opened).take_error();
    encoder->output_ = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputCapacity);
    return std::unique_ptr<Encoder>(std::move(encoder));
}

Status X264Encoder::open_x264(bool key_frame) {
    x264_param_t params;
    if (x264_param_default_preset(&params, x264_preset(config_.preset), "zerolatency") < 0) {
        return make_error("x264 refuses its preset");
    }
    params.pf_log = &X264Encoder::log;
    params.p_log_private = this;
    params.i_log_level = X264_LOG_ERROR;
    params.i_width = static_cast<int>(config_.width);
    params.i_height = static_cast<int>(config_.height);
    params.i_csp = X264_CSP_I420;
    params.i_fps_num = config_.fps;
    params.i_fps_den = 1;
    params.i_timebase_num = 1;
    params.i_timebase_den = config_.fps;
    params.b_vfr_input = 0;
    params.vui.i_sar_width = 1;
    params.vui.i_sar_height = 1;
    params.vui.b_fullrange = 0;
    params.vui.i_colorprim = 1;  // BT.709
    params.vui.i_transfer = 1;
    params.vui.i_colmatrix = 1;
    params.i_keyint_max = kInfiniteGop;
    params.i_scenecut_threshold = 0;
    params.i_bframe = 0;
    params.rc.i_lookahead = 0;
    params.i_sync_lookahead = 0;
    params.b_repeat_headers = 1;
    params.b_annexb = 1;
    // Slice threads give each picture out at once (frame threads hold pictures back); they wait
    // for the slowest slice of each picture, so fewer than the usable CPUs.
    params.i_threads = static_cast<int>(threads_);
    params.b_sliced_threads = 1;
    // Macroblocks that the composition left alone are skipped without analysis.
    params.analyse.b_mb_info = 1;
    // Intra blocks quantized without x264's dead zone: at the same size, a key frame of a
    // desktop comes out 1.3 dB sharper (bench/keyframe_psnr.cpp, 40 Mbit/s: 51.7 -> 53.0 dB at
    // 1.03 MB), where x264's own cap on a first picture's size holds it at QP 12-14 whatever
    // the rate buffer allows.
    params.analyse.i_luma_deadzone[1] = 0;
    set_rate(params, config_.bitrate_kbps, config_.fps,
             key_frame ? key_frame_buffer_frames(config_.fps) : kRateBufferFrames);
    if (key_frame) {
        params.rc.f_vbv_buffer_init = 1.0f;
        params.rc.f_ip_factor = 1.0f;
        key_zone_ = x264_zone_t{};
        key_zone_.i_start = 0;
        key_zone_.i_end = 0;
        key_zone_.b_force_qp = 1;
        key_zone_.i_qp = 0;
        key_zone_.f_bitrate_factor = 1.0f;
        params.rc.zones = &key_zone_;
        params.rc.i_zones = 1;
    }
    last_log_error_.clear();
    X264Ptr x264(x264_encoder_open(&params));
    if (!x264) return make_error(error_text("x264_encoder_open failed"));
    // The old x264 is done with every picture and hint it was given.
    x264_ = std::move(x264);
    for (HintSlot& slot : hint_slots_) slot.let_go();
    params_ = params;
    return {};
}

Status X264Encoder::check_picture() const { return check_yuv420p_picture(picture_, config_.width, config_.height); }

// x264 fills its rate buffer only from the rate, frame by frame: a key frame gets a large share
// only from an encoder opened with a large buffer. A fresh one starts its stream with this key
// frame (with its parameter sets, as every key frame), so nothing before it is needed.
Status X264Encoder::prepare_key_frame() {
    const std::int64_t spacing = config_.fps;  // one second of pictures
    if (last_large_key_ && next_pts_ - *last_large_key_ < spacing) return {};
    if (auto opened = open_x264(/*key_frame=*/true); !opened) return opened;
    large_buffer_ = true;
    fresh_x264_ = true;
    last_large_key_ = next_pts_;
    return {};
}

Status X264Encoder::reconfigure() {
    last_log_error_.clear();
    if (x264_encoder_reconfig(x264_.get(), &params_) < 0) {
        return make_error(error_text("x264_encoder_reconfig failed"));
    }
    return {};
}

void mark_macroblocks(std::uint32_t width, std::uint32_t height, std::span<const PictureRect> changed,
                      std::uint8_t* flags) {
    const std::uint32_t columns = (width + kMacroblock - 1) / kMacroblock;
    const std::uint32_t rows = (height + kMacroblock - 1) / kMacroblock;
    std::memset(flags, X264_MBINFO_CONSTANT, std::size_t{columns} * rows);
    for (const PictureRect& rect : changed) {
        const std::uint32_t right = std::min(rect.right, width);
        const std::uint32_t bottom = std::min(rect.bottom, height);
        if (rect.left >= right || rect.top >= bottom) continue;
        const std::uint32_t first_column = rect.left / kMacroblock;
        const std::uint32_t end_column = (right + kMacroblock - 1) / kMacroblock;
        for (std::uint32_t row = rect.top / kMacroblock; row < (bottom + kMacroblock - 1) / kMacroblock; ++row) {
            std::memset(flags + std::size_t{row} * columns + first_column, 0, end_column - first_column);
        }
    }
}

std::uint8_t* X264Encoder::hints_for(bool keyframe) {
    // Only the composition right after the one last encoded tells what changed since then.
    const PictureChanges& changes = picture_->changes;
    const bool follows = last_composition_ && changes.composition == *last_composition_ + 1;
    last_composition_ = changes.composition;
    if (keyframe || !follows || changes.whole) return nullptr;
    const std::size_t macroblocks = std::size_t{(config_.width + kMacroblock - 1) / kMacroblock} *
                                    ((config_.height + kMacroblock - 1) / kMacroblock);
    // x264 (no lookahead, slice threads) mostly gives the hints back within
    // x264_encoder_encode, sometimes only during the next call; a few slots cover that, and
    // should it hold more, the picture goes without hints.
    auto free_slot = std::find_if(hint_slots_.begin(), hint_slots_.end(), [](const HintSlot& s) { return !s.held(); });
    if (free_slot == hint_slots_.end() && hint_slots_.size() >= kMaxHintSlots) return nullptr;
    HintSlot& slot = free_slot != hint_slots_.end() ? *free_slot : hint_slots_.emplace_back(macroblocks);
    mark_macroblocks(config_.width, config_.height, changes.rects, slot.flags());
    slot.hold();
    return slot.flags();
}

Result<EncodedFrame> X264Encoder::encode(bool keyframe) {
    if (auto checked = check_picture(); !checked) return std::move(checked).take_error();
    // The opening's probe key frame stays ordinary: the stream's first key frame follows it.
    if (keyframe && next_pts_ > 0) {
        if (auto prepared = prepare_key_frame(); !prepared) return std::move(prepared).take_error();
    }
    // x264 copies the planes into its own padded picture within x264_encoder_encode; only the
    // hints stay with it until it calls their free function.
    x264_picture_t input;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_I420;
    input.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        input.img.plane[i] = picture_->planes[i];
        input.img.i_stride[i] = picture_->strides[i];
    }
    input.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_pts = next_pts_++;
    if (std::uint8_t* hints = hints_for(keyframe)) {
        input.prop.mb_info = hints;
        input.prop.mb_info_free = &HintSlot::release;
    }

    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t output;
    x264_picture_init(&output);
    last_log_error_.clear();
    const int size = x264_encoder_encode(x264_.get(), &nals, &nal_count, &input, &output);
    if (large_buffer_) {
        // The P pictures after it go back to the small buffer.
        large_buffer_ = false;
        set_rate(params_, config_.bitrate_kbps, config_.fps, kRateBufferFrames);
        if (auto status = reconfigure(); !status) return std::move(status).take_error();
    }
    if (size < 0) return make_error(error_text("x264_encoder_encode failed"));
    if (size == 0 || nal_count == 0) return make_error("libx264 gave no output for the picture");
    // The units of one picture lie one after the other in x264's buffer.
    if (static_cast<std::size_t>(size) > kOutputCapacity) return make_error("encoded frame larger than output buffer");
    std::memcpy(output_.get(), nals[0].p_payload, static_cast<std::size_t>(size));
    std::size_t length = static_cast<std::size_t>(size);
    if (fresh_x264_) {
        fresh_x264_ = false;
        length = drop_h264_sei(output_.get(), length);
    }
    return EncodedFrame{ByteView(output_.get(), length), output.b_keyframe != 0};
}

Status X264Encoder::set_bitrate(std::uint32_t kbps) {
    if (kbps < kMinKbps || kbps > kMaxKbps) return make_error("invalid arguments");
    x264_param_t previous = params_;
    set_rate(params_, kbps, config_.fps, kRateBufferFrames);
    if (auto status = reconfigure(); !status) {
        params_ = previous;
        return status;
    }
    config_.bitrate_kbps = kbps;
    large_buffer_ = false;
    return {};
}

}  // namespace

Result<std::unique_ptr<Encoder>> open_x264_encoder(const FrameTarget& target, const EncoderConfig& config,
                                                   unsigned threads) {
    return X264Encoder::open(target, config, threads);
}

void mark_constant_macroblocks(std::uint32_t width, std::uint32_t height, std::span<const PictureRect> changed,
                               std::vector<std::uint8_t>& flags) {
    flags.resize(std::size_t{(width + kMacroblock - 1) / kMacroblock} * ((height + kMacroblock - 1) / kMacroblock));
    mark_macroblocks(width, height, changed, flags.data());
}

}  // namespace veilcast
