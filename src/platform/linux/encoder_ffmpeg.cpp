// The Linux encoders: VAAPI and NVENC through FFmpeg's libavcodec when the machine has them,
// and in software x264 (through libx264 itself, platform/linux/encoder_x264) with x265 and
// libaom through libavcodec, these two only when their codec is asked for explicitly, being far
// too slow for real time on a CPU. All of them read the compositor's YUV420P picture in place.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/cpu_budget.hpp"
#include "core/format.hpp"
#include "encoder/encoder.hpp"
#include "encoder/frame_target.hpp"
#include "encoder/picture_check.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "platform/linux/cpu_limits.hpp"
#include "platform/linux/encoder_x264.hpp"

namespace veilcast {

namespace {

constexpr std::size_t kOutputCapacity = 8 * 1024 * 1024;
// No periodic key frames: the encoders never reach this interval.
constexpr int kInfiniteGop = 1 << 30;
constexpr std::uint32_t kMinKbps = 500;
constexpr std::uint32_t kMaxKbps = 500000;

enum class Backend { Vaapi, Nvenc, Software };

const char* backend_name(Backend backend) {
    switch (backend) {
        case Backend::Vaapi: return "vaapi";
        case Backend::Nvenc: return "nvenc";
        case Backend::Software: return "software";
    }
    return "?";
}

const char* libavcodec_name(Backend backend, Codec codec) {
    static constexpr std::array<std::array<const char*, 3>, 3> names{{
        {"h264_vaapi", "hevc_vaapi", "av1_vaapi"},
        {"h264_nvenc", "hevc_nvenc", "av1_nvenc"},
        {"libx264", "libx265", "libaom-av1"},
    }};
    return names[static_cast<int>(backend)][static_cast<int>(codec) - 1];
}

// --- FFmpeg's log ------------------------------------------------------------------------------
// libavcodec explains a refused setting only in its log: the last error line of the calling
// thread is kept and added to the error text. Only errors are printed: x264 writes information
// lines at every opening and a warning at every lowering of the bitrate (libavcodec hands it the
// new maximum before the new target).

thread_local std::string t_last_log_error;

void log_callback(void* object, int level, const char* pattern, va_list args) {
    if (level > AV_LOG_ERROR) return;
    va_list copy;
    va_copy(copy, args);
    av_log_default_callback(object, level, pattern, copy);
    va_end(copy);
    char line[512];
    int print_prefix = 0;
    av_log_format_line2(object, level, pattern, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) t_last_log_error = std::move(text);
}

void install_log_callback() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(log_callback); });
}

std::string av_error(std::string_view what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    std::string message = format("{}: {}", what, text);
    if (!t_last_log_error.empty()) {
        message += format(" ({})", t_last_log_error);
        t_last_log_error.clear();
    }
    return message;
}

// --- Owners of libav objects -------------------------------------------------------------------

struct ContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferUnref {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

struct DictionaryFree {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// --- What the machine offers -------------------------------------------------------------------

// Shared by the candidates of one list: the devices are looked for once.
struct HardwareProbe {
    bool vaapi_probed = false;
    BufferPtr vaapi_device;  // empty when no render node gives a VAAPI device
    std::string vaapi_error;
    std::optional<bool> nvenc_library;
};

void probe_vaapi(HardwareProbe& probe) {
    if (probe.vaapi_probed) return;
    probe.vaapi_probed = true;
    install_log_callback();
    // Render nodes have the minor numbers 128 to 191.
    for (int minor = 128; minor < 192; ++minor) {
        const std::string node = format("/dev/dri/renderD{}", minor);
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        AVBufferRef* device = nullptr;
        t_last_log_error.clear();
        const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        if (rc >= 0) {
            probe.vaapi_device.reset(device);
            return;
        }
        probe.vaapi_error = av_error(node, rc);
    }
    if (probe.vaapi_error.empty()) probe.vaapi_error = "no render node (/dev/dri/renderD128...)";
}

bool nvenc_library_loads(HardwareProbe& probe) {
    if (!probe.nvenc_library) {
        void* library = ::dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
        probe.nvenc_library = library != nullptr;
        if (library) ::dlclose(library);
    }
    return *probe.nvenc_library;
}

// --- Settings ----------------------------------------------------------------------------------

// Our preset 1 (fastest) to 7; anything else is the fastest. The slower x264 presets are left
// out: their latency does not fit a live stream.
const char* x26x_preset(std::uint32_t preset) {
    static constexpr std::array<const char*, 7> names{"ultrafast", "superfast", "veryfast", "faster",
                                                      "fast",      "medium",    "medium"};
    return preset >= 1 && preset <= 7 ? names[preset - 1] : names[0];
}

std::string nvenc_preset(std::uint32_t preset) { return format("p{}", preset >= 1 && preset <= 7 ? preset : 1u); }

std::string aom_cpu_used(std::uint32_t preset) {
    if (preset < 1 || preset > 7) preset = 1;
    return format("{}", 8 - (preset - 1) / 2);
}

// The rate buffer in frames: two (with exactly one, x264's rate control collapses; the other
// encoders get the same low-latency buffer).
constexpr std::int64_t kRateBufferFrames = 2;

// The encoder's private options. Every one must be taken: a leftover one fails the opening,
// since a silently ignored "forced-idr" would break key frames on request.
std::unique_ptr<AVDictionary, DictionaryFree> encoder_options(Backend backend, Codec codec, std::uint32_t preset) {
    AVDictionary* options = nullptr;
    auto set = [&](const char* key, const std::string& value) { av_dict_set(&options, key, value.c_str(), 0); };
    switch (backend) {
        case Backend::Software:
            if (codec == Codec::Hevc) {
                set("preset", x26x_preset(preset));
                set("tune", "zerolatency");
                set("forced-idr", "1");
                set("x265-params",
                    "repeat-headers=1:open-gop=0:scenecut=0:rc-lookahead=0:frame-threads=1:"
                    "log-level=error");
            } else {
                set("usage", "realtime");
                set("cpu-used", aom_cpu_used(preset));
                set("lag-in-frames", "0");
                set("row-mt", "1");
            }
            break;
        case Backend::Nvenc:
            set("preset", nvenc_preset(preset));
            set("tune", "ull");
            set("rc", "cbr");
            set("zerolatency", "1");
            set("delay", "0");
            set("rc-lookahead", "0");
            set("no-scenecut", "1");
            set("forced-idr", "1");
            if (codec == Codec::H264) set("profile", "high");
            break;
        case Backend::Vaapi:
            set("rc_mode", "CBR");
            set("async_depth", "1");
            break;
    }
    return std::unique_ptr<AVDictionary, DictionaryFree>(options);
}

void set_rate(AVCodecContext& context, std::uint32_t kbps, std::uint32_t fps, std::int64_t buffer_frames) {
    const std::int64_t bits = static_cast<std::int64_t>(kbps) * 1000;
    // Constant bitrate: target = maximum (= minimum, from which libaom derives CBR).
    context.bit_rate = bits;
    context.rc_max_rate = bits;
    context.rc_min_rate = bits;
    context.rc_buffer_size = static_cast<int>(buffer_frames * bits / fps);
}

bool valid_config(const EncoderConfig& config) {
    return config.width >= 1 && config.width <= 8192 && config.height >= 1 && config.height <= 8192 &&
           config.fps >= 1 && config.fps <= 240 && config.bitrate_kbps >= kMinKbps && config.bitrate_kbps <= kMaxKbps;
}

void no_free(void*, std::uint8_t*) {}

// --- The encoder -------------------------------------------------------------------------------

class FfmpegEncoder final : public Encoder {
public:
    static Result<std::unique_ptr<Encoder>> open(Backend backend, Codec codec, const FrameTarget& target,
                                                 const EncoderConfig& config, AVBufferRef* vaapi_device);

    std::string name() const override { return name_; }
    Codec codec() const override { return codec_; }
    Result<EncodedFrame> encode(bool keyframe) override;
    Status set_bitrate(std::uint32_t kbps) override;

private:
    FfmpegEncoder(Backend backend, Codec codec, const AVCodec* av_codec, FrameTarget target,
                  const EncoderConfig& config)
        : backend_(backend),
          codec_(codec),
          av_codec_(av_codec),
          target_(std::move(target)),
          picture_(target_.picture()),
          config_(config),
          name_(format("FFmpeg {}", av_codec->name)) {}

    Result<ContextPtr> open_context(std::uint32_t kbps);
    Status check_picture() const;
    Result<AVFrame*> input_frame();
    // Whether libavcodec applies new rates to the running encoder between two pictures.
    bool reconfigures_rate() const;

    Backend backend_;
    Codec codec_;
    const AVCodec* av_codec_;
    const FrameTarget target_;  // keeps the picture alive while the encoder reads it
    const Picture* picture_;
    EncoderConfig config_;
    std::string name_;

    BufferPtr vaapi_frames_;  // the pool of NV12 surfaces
    ContextPtr context_;
    FramePtr picture_frame_;  // the compositor's planes, wrapped without a copy
    FramePtr upload_frame_;   // VAAPI: the picture as NV12 (luma in place, chroma interleaved)
    FramePtr surface_frame_;  // VAAPI: the surface it is uploaded into
    std::vector<std::uint8_t> interleaved_chroma_;
    PacketPtr packet_;
    std::unique_ptr<std::uint8_t[]> output_;  // its pages are taken only as far as frames fill it
    std::int64_t next_pts_ = 0;
};

Result<std::unique_ptr<Encoder>> FfmpegEncoder::open(Backend backend, Codec codec, const FrameTarget& target,
                                                     const EncoderConfig& config, AVBufferRef* vaapi_device) {
    install_log_callback();
    t_last_log_error.clear();
    if (!valid_config(config)) return make_error("invalid arguments");
    const char* wanted = libavcodec_name(backend, codec);
    const AVCodec* av_codec = avcodec_find_encoder_by_name(wanted);
    if (!av_codec) return make_error(format("{} is not in this FFmpeg build", wanted));

    std::unique_ptr<FfmpegEncoder> encoder(new FfmpegEncoder(backend, codec, av_codec, target, config));
    if (auto checked = encoder->check_picture(); !checked) return std::move(checked).take_error();

    if (backend == Backend::Vaapi) {
        BufferPtr frames(av_hwframe_ctx_alloc(vaapi_device));
        if (!frames) return make_error("out of memory");
        auto* pool = reinterpret_cast<AVHWFramesContext*>(frames->data);
        pool->format = AV_PIX_FMT_VAAPI;
        pool->sw_format = AV_PIX_FMT_NV12;
        pool->width = static_cast<int>(config.width);
        pool->height = static_cast<int>(config.height);
        pool->initial_pool_size = 8;
        if (const int rc = av_hwframe_ctx_init(frames.get()); rc < 0) {
            return make_error(av_error("av_hwframe_ctx_init", rc));
        }
        encoder->vaapi_frames_ = std::move(frames);
        encoder->upload_frame_.reset(av_frame_alloc());
        encoder->surface_frame_.reset(av_frame_alloc());
        if (!encoder->upload_frame_ || !encoder->surface_frame_) return make_error("out of memory");
        const std::size_t chroma_width = (config.width + 1) / 2;
        const std::size_t chroma_height = (config.height + 1) / 2;
        encoder->interleaved_chroma_.resize(chroma_width * 2 * chroma_height);
    }

    auto context = encoder->open_context(config.bitrate_kbps);
    if (!context) return std::move(context).take_error();
    encoder->context_ = std::move(context).value();

    encoder->picture_frame_.reset(av_frame_alloc());
    encoder->packet_.reset(av_packet_alloc());
    if (!encoder->picture_frame_ || !encoder->packet_) return make_error("out of memory");
    encoder->output_ = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputCapacity);
    return std::unique_ptr<Encoder>(std::move(encoder));
}

Result<ContextPtr> FfmpegEncoder::open_context(std::uint32_t kbps) {
    ContextPtr context(avcodec_alloc_context3(av_codec_));
    if (!context) return make_error("out of memory");
    const int fps = static_cast<int>(config_.fps);
    context->width = static_cast<int>(config_.width);
    context->height = static_cast<int>(config_.height);
    context->time_base = AVRational{1, fps};
    context->framerate = AVRational{fps, 1};
    context->sample_aspect_ratio = AVRational{1, 1};
    set_rate(*context, kbps, config_.fps, kRateBufferFrames);
    context->gop_size = kInfiniteGop;
    context->max_b_frames = 0;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    if (backend_ == Backend::Vaapi) {
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        context->sw_pix_fmt = AV_PIX_FMT_NV12;
        context->hw_frames_ctx = av_buffer_ref(vaapi_frames_.get());
        if (!context->hw_frames_ctx) return make_error("out of memory");
    } else {
        context->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    if (backend_ == Backend::Software) {
        // Slice threads give each picture out at once; frame threads would hold pictures back.
        context->thread_count = static_cast<int>(process_usable_cpus());
        context->thread_type = FF_THREAD_SLICE;
    }

    auto options = encoder_options(backend_, codec_, config_.preset);
    AVDictionary* left = options.release();
    const int rc = avcodec_open2(context.get(), av_codec_, &left);
    options.reset(left);
    if (rc < 0) return make_error(av_error("avcodec_open2", rc));
    if (const AVDictionaryEntry* unknown = av_dict_get(left, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        return make_error(format("{} does not take the option {}", av_codec_->name, unknown->key));
    }
    return context;
}

Status FfmpegEncoder::check_picture() const { return check_yuv420p_picture(picture_, config_.width, config_.height); }

Result<AVFrame*> FfmpegEncoder::input_frame() {
    // Rebuilt per picture from the Picture itself, so that a picture whose planes moved is
    // never read through old pointers. The buffer reference only lets libavcodec take the frame
    // without copying it; the compositor owns the memory.
    AVFrame* frame = picture_frame_.get();
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(config_.width);
    frame->height = static_cast<int>(config_.height);
    for (int i = 0; i < 3; ++i) {
        frame->data[i] = picture_->planes[i];
        frame->linesize[i] = picture_->strides[i];
    }
    frame->buf[0] =
        av_buffer_create(picture_->planes[0], static_cast<std::size_t>(picture_->strides[0]) * config_.height, no_free,
                         nullptr, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) return make_error("out of memory");
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (backend_ != Backend::Vaapi) return frame;

    // VAAPI surfaces are NV12: the luma plane is uploaded from the picture as it is, the two
    // chroma planes are interleaved first.
    const std::size_t chroma_width = (config_.width + 1) / 2;
    const std::size_t chroma_height = (config_.height + 1) / 2;
    for (std::size_t y = 0; y < chroma_height; ++y) {
        const std::uint8_t* u = picture_->planes[1] + y * picture_->strides[1];
        const std::uint8_t* v = picture_->planes[2] + y * picture_->strides[2];
        std::uint8_t* out = interleaved_chroma_.data() + y * chroma_width * 2;
        for (std::size_t x = 0; x < chroma_width; ++x) {
            out[2 * x] = u[x];
            out[2 * x + 1] = v[x];
        }
    }
    AVFrame* upload = upload_frame_.get();
    upload->format = AV_PIX_FMT_NV12;
    upload->width = frame->width;
    upload->height = frame->height;
    upload->data[0] = picture_->planes[0];
    upload->linesize[0] = picture_->strides[0];
    upload->data[1] = interleaved_chroma_.data();
    upload->linesize[1] = static_cast<int>(chroma_width * 2);

    AVFrame* surface = surface_frame_.get();
    av_frame_unref(surface);
    if (const int rc = av_hwframe_get_buffer(vaapi_frames_.get(), surface, 0); rc < 0) {
        return make_error(av_error("av_hwframe_get_buffer", rc));
    }
    if (const int rc = av_hwframe_transfer_data(surface, upload, 0); rc < 0) {
        return make_error(av_error("av_hwframe_transfer_data", rc));
    }
    surface->color_primaries = frame->color_primaries;
    surface->color_trc = frame->color_trc;
    surface->colorspace = frame->colorspace;
    surface->color_range = frame->color_range;
    return surface;
}

Result<EncodedFrame> FfmpegEncoder::encode(bool keyframe) {
    t_last_log_error.clear();
    if (auto checked = check_picture(); !checked) return std::move(checked).take_error();
    auto input = input_frame();
    if (!input) return std::move(input).take_error();
    AVFrame* frame = *input;
    // FFmpeg 5.1 has no key-frame flag on input frames: an I picture type together with each
    // encoder's forced-idr option makes an IDR; anything else is the encoder's choice (P).
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->pts = next_pts_++;

    const int sent = avcodec_send_frame(context_.get(), frame);
    av_frame_unref(picture_frame_.get());
    if (surface_frame_) av_frame_unref(surface_frame_.get());
    if (sent < 0) return make_error(av_error("avcodec_send_frame", sent));

    // The low-latency settings give one packet per picture; any further one is appended.
    std::size_t size = 0;
    bool got_packet = false;
    bool key = false;
    bool too_large = false;
    for (;;) {
        const int rc = avcodec_receive_packet(context_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN)) break;
        if (rc < 0) return make_error(av_error("avcodec_receive_packet", rc));
        const auto length = static_cast<std::size_t>(packet_->size);
        if (length > kOutputCapacity - size) {
            too_large = true;
        } else if (!too_large) {
            std::memcpy(output_.get() + size, packet_->data, length);
            if (!got_packet) key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            size += length;
            got_packet = true;
        }
        av_packet_unref(packet_.get());
    }
    if (too_large) return make_error("encoded frame larger than output buffer");
    if (!got_packet) {
        return make_error(format("{} gave no output for the picture", av_codec_->name));
    }
    return EncodedFrame{ByteView(output_.get(), size), key};
}

bool FfmpegEncoder::reconfigures_rate() const {
    // FFmpeg's NVENC wrapper compares the rates with its own before each picture and
    // reconfigures the encoder when the driver reports dynamic bitrate changes. libx265,
    // libaom and VAAPI in FFmpeg 5.1 keep the rates of their opening.
    return backend_ == Backend::Nvenc;
}

Status FfmpegEncoder::set_bitrate(std::uint32_t kbps) {
    if (kbps < kMinKbps || kbps > kMaxKbps) return make_error("invalid arguments");
    t_last_log_error.clear();
    if (reconfigures_rate()) {
        set_rate(*context_, kbps, config_.fps, kRateBufferFrames);
        config_.bitrate_kbps = kbps;
        return {};
    }
    // The others are opened again at the new rate; their stream restarts with a key frame.
    // On failure the running encoder stays as it was.
    auto context = open_context(kbps);
    if (!context) return std::move(context).take_error();
    context_ = std::move(context).value();
    config_.bitrate_kbps = kbps;
    return {};
}

EncoderCandidate make_candidate(Backend backend, const EncoderConfig& config,
                                const std::shared_ptr<HardwareProbe>& probe) {
    EncoderCandidate candidate;
    candidate.name = backend_name(backend);
    candidate.in_default_search = [backend, probe](Codec codec, bool codec_was_auto) {
        switch (backend) {
            case Backend::Software: return codec == Codec::H264 || !codec_was_auto;
            case Backend::Vaapi:
                if (!avcodec_find_encoder_by_name(libavcodec_name(backend, codec))) return false;
                probe_vaapi(*probe);
                return probe->vaapi_device != nullptr;
            case Backend::Nvenc:
                if (!avcodec_find_encoder_by_name(libavcodec_name(backend, codec))) return false;
                return nvenc_library_loads(*probe);
        }
        return false;
    };
    candidate.failure_text = [backend](Codec codec, const std::string& error) {
        return format("{} {}: {}", backend_name(backend), codec_enumerator_name(codec), error);
    };
    candidate.reads = kCpuFrameFormat;
    candidate.software = backend == Backend::Software;
    candidate.open = [backend, config, probe](Codec codec,
                                              const FrameTarget& target) -> Result<std::unique_ptr<Encoder>> {
        AVBufferRef* device = nullptr;
        if (backend == Backend::Vaapi) {
            probe_vaapi(*probe);
            if (!probe->vaapi_device) return make_error(probe->vaapi_error);
            device = probe->vaapi_device.get();
        } else if (backend == Backend::Nvenc && !nvenc_library_loads(*probe)) {
            return make_error("libnvidia-encode.so.1 not found (no NVIDIA driver)");
        } else if (backend == Backend::Software && codec == Codec::H264) {
            return open_x264_encoder(target, config);
        }
        return FfmpegEncoder::open(backend, codec, target, config, device);
    };
    return candidate;
}

}  // namespace

std::vector<EncoderCandidate> platform_encoder_candidates(std::uint32_t /*vendor_id*/, const EncoderConfig& config) {
    auto probe = std::make_shared<HardwareProbe>();
    std::vector<EncoderCandidate> candidates;
    for (const Backend backend : {Backend::Vaapi, Backend::Nvenc, Backend::Software}) {
        candidates.push_back(make_candidate(backend, config, probe));
    }
    return candidates;
}

}  // namespace veilcast
