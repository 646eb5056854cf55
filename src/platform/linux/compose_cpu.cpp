#include "platform/linux/compose_cpu.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/cpu_budget.hpp"
#include "core/format.hpp"
#include "platform/linux/band_pool.hpp"
#include "platform/linux/bgrx_to_yuv420.hpp"
#include "platform/linux/cpu_limits.hpp"

namespace veilcast {

namespace {

constexpr std::size_t kPlaneAlign = 64;

// Rounds up to a multiple of 64: 1366 becomes 1408, while 1920 is already a multiple and stays.
std::size_t align_up(std::size_t value) { return (value + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign; }

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The part of the desktop that is composed: an odd last column or row is left out, so that a
// stream of the desktop's even size is a plain conversion (4:2:0 pictures have even sides).
std::uint32_t cropped(std::uint32_t side) { return side >= 2 ? side & ~1u : side; }

// libswscale runs its threads only through its frame API, which takes frames by reference. The
// planes are owned elsewhere, so both frames reference one never-freed anchor holding no pixels.
void keep_buffer(void*, std::uint8_t*) {}
std::uint8_t anchor_byte = 0;

}  // namespace

// Owns the context and both frames. The free functions accept null, so a Scaler abandoned halfway
// through set_stream_size is released correctly too. Freeing a frame also drops its reference to
// the anchor, but not the pixels its data pointers name.
struct CpuCompositor::Scaler {
    SwsContext* context = nullptr;
    AVFrame* source = nullptr;
    AVFrame* target = nullptr;

    ~Scaler() {
        av_frame_free(&source);
        av_frame_free(&target);
        sws_freeContext(context);
    }
};

CpuCompositor::CpuCompositor(std::uint32_t desktop_width, std::uint32_t desktop_height, CompositorOptions options)
    : desktop_width_(desktop_width),
      desktop_height_(desktop_height),
      options_(options),
      threads_(options.threads != 0 ? options.threads : conversion_threads(process_usable_cpus())),
      pool_(std::make_unique<BandPool>(threads_)),
      saved_(std::size_t{kMaxPointerSize} * kMaxPointerSize * 4) {}

// Scaler is a complete type only in this file, so the destructor that releases scaler_ has to be
// defined here.
CpuCompositor::~CpuCompositor() = default;

Result<std::unique_ptr<CpuCompositor>> CpuCompositor::create(std::uint32_t desktop_width, std::uint32_t desktop_height,
                                                             CompositorOptions options) {
    if (desktop_width == 0 || desktop_height == 0 || desktop_width > INT_MAX / 4 || desktop_height > INT_MAX) {
        return make_error(format("invalid desktop size {}x{}", desktop_width, desktop_height));
    }
    std::unique_ptr<CpuCompositor> compositor(new CpuCompositor(desktop_width, desktop_height, options));
    if (auto status = compositor->set_stream_size(cropped(desktop_width), cropped(desktop_height)); !status) {
        return std::move(status).take_error();
    }
    return compositor;
}

Status CpuCompositor::set_stream_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > 16384 || height > 16384) {
        return make_error(format("invalid stream size {}x{}", width, height));
    }
    const int sw = static_cast<int>(cropped(desktop_width_));
    const int sh = static_cast<int>(cropped(desktop_height_));
    const int dw = static_cast<int>(width);
    const int dh = static_cast<int>(height);
    // Area averaging is libswscale's box filter when shrinking and bilinear on an axis that
    // grows; at equal size luma is copied and only chroma is averaged over its 2 × 2 blocks.
    // Full-resolution chroma input: the default half-width chroma reader reads one pixel past
    // the end of each row when the width is odd, beyond the end of the captured image.
    const int flags = ((dw > sw && dh > sh) ? SWS_BILINEAR : SWS_AREA) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
    BoxFactor factor = BoxFactor::One;
    const bool box = options_.box_conversion &&
                     box_factor_for(cropped(desktop_width_), cropped(desktop_height_), width, height, &factor);

    auto scaler = std::make_unique<Scaler>();
    scaler->context = sws_alloc_context();
    scaler->source = av_frame_alloc();
    scaler->target = av_frame_alloc();
    if (!scaler->context || !scaler->source || !scaler->target) return make_error("out of memory for the scaler");
    SwsContext* c = scaler->context;
    av_opt_set_int(c, "srcw", sw, 0);
    av_opt_set_int(c, "srch", sh, 0);
    av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(c, "dstw", dw, 0);
    av_opt_set_int(c, "dsth", dh, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(c, "sws_flags", flags, 0);
    av_opt_set_int(c, "src_range", 1, 0);
    av_opt_set_int(c, "dst_range", 0, 0);
    av_opt_set_int(c, "threads", static_cast<std::int64_t>(threads_), 0);
    // The box conversion needs no scaler (libswscale would start its threads for nothing).
    if (!box) {
        if (const int rc = sws_init_context(c, nullptr, nullptr); rc < 0) {
            return make_error(format("scaler {}x{} to {}x{} unavailable ({})", sw, sh, dw, dh, av_error_text(rc)));
        }
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        if (sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
            return make_error("scaler refuses the BT.709 conversion");
        }
    }

    // Planes start and rows are padded to 64 bytes for the vector code of the scaler and the
    // encoders.
    const std::size_t chroma_width = (width + 1) / 2;
    const std::size_t chroma_height = (height + 1) / 2;
    const std::size_t luma_stride = align_up(width);
    const std::size_t chroma_stride = align_up(chroma_width);
    const std::size_t luma_size = luma_stride * height;
    const std::size_t chroma_size = chroma_stride * chroma_height;
    std::vector<std::uint8_t> storage(kPlaneAlign + luma_size + 2 * chroma_size + kPlaneAlign);
    const auto base = reinterpret_cast<std::uintptr_t>(storage.data());
    const std::size_t lead = (kPlaneAlign - base % kPlaneAlign) % kPlaneAlign;
    std::uint8_t* y = storage.data() + lead;
    std::uint8_t* u = y + luma_size;
    std::uint8_t* v = u + chroma_size;
    std::memset(y, 16, luma_size);  // black until the first composition
    std::memset(u, 128, 2 * chroma_size);

    AVBufferRef* anchor = av_buffer_create(&anchor_byte, 1, keep_buffer, nullptr, 0);
    AVBufferRef* anchor2 = anchor ? av_buffer_ref(anchor) : nullptr;
    if (!anchor2) {
        av_buffer_unref(&anchor);
        return make_error("out of memory for the scaler");
    }
    scaler->source->buf[0] = anchor;
    scaler->source->format = AV_PIX_FMT_BGR0;
    scaler->source->width = sw;
    scaler->source->height = sh;
    scaler->target->buf[0] = anchor2;
    scaler->target->format = AV_PIX_FMT_YUV420P;
    scaler->target->width = dw;
    scaler->target->height = dh;
    std::uint8_t* planes[3] = {y, u, v};
    const int strides[3] = {static_cast<int>(luma_stride), static_cast<int>(chroma_stride),
                            static_cast<int>(chroma_stride)};
    for (int i = 0; i < 3; ++i) {
        scaler->target->data[i] = planes[i];
        scaler->target->linesize[i] = strides[i];
    }

    // A new picture: an encoder opened on the old one keeps it until it is released.
    auto picture = std::make_shared<Picture>();
    picture->storage = std::move(storage);
    picture->format = PixelFormat::Yuv420p;
    picture->width = width;
    picture->height = height;
    picture->planes = {y, u, v};
    picture->strides = {strides[0], strides[1], strides[2]};
    scaler_ = std::move(scaler);
    picture_ = std::move(picture);
    box_ = box;
    box_factor_ = static_cast<std::uint8_t>(factor);
    composed_ = false;
    return {};
}

FrameTarget CpuCompositor::frame_target() const { return FrameTarget(PictureTarget{picture_.get()}, picture_); }

Status CpuCompositor::compose(const DesktopPixels& desktop, const PointerOverlay& pointer) {
    return compose_parts(desktop, pointer, nullptr);
}

// On the box path only the listed rectangles are sure to be converted. The list therefore has to
// cover the pointer's old and new places as well, or a moved pointer leaves its former image
// behind or does not appear.
Status CpuCompositor::compose_changed(const DesktopPixels& desktop, const PointerOverlay& pointer,
                                      std::span<const ImageRect> changed) {
    return compose_parts(desktop, pointer, &changed);
}

Status CpuCompositor::compose_parts(const DesktopPixels& desktop, const PointerOverlay& pointer,
                                    const std::span<const ImageRect>* changed) {
    if (desktop.width != desktop_width_ || desktop.height != desktop_height_) {
        return make_error(format("desktop image {}x{} does not match the desktop {}x{}", desktop.width, desktop.height,
                                 desktop_width_, desktop_height_));
    }
    if (!desktop.data || desktop.stride < std::size_t{4} * desktop.width || desktop.stride > INT_MAX) {
        return make_error("desktop image has no pixels or a wrong row size");
    }

    // The pointer goes into the desktop image for the one scaling pass, and the pixels under it
    // are put back afterwards, so that the next frame starts from the clean capture.
    std::optional<PointerClip> clip;
    if (pointer.draw && pointer.visible && pointer.image) {
        clip = clip_pointer(pointer.x, pointer.y, pointer.image->width, pointer.image->height, desktop.width,
                            desktop.height);
    }
    const std::size_t clip_row = clip ? std::size_t{clip->width} * 4 : 0;
    const auto under_pointer = [&](std::uint32_t row) {
        return desktop.data + (clip->picture_y + row) * desktop.stride + std::size_t{clip->picture_x} * 4;
    };
    if (clip) {
        const std::size_t saved_size = clip_row * clip->height;
        if (saved_.size() < saved_size) saved_.resize(saved_size);  // an image beyond 256 × 256
        for (std::uint32_t row = 0; row < clip->height; ++row) {
            std::memcpy(saved_.data() + row * clip_row, under_pointer(row), clip_row);
        }
        draw_pointer_bgra(desktop.data, desktop.width, desktop.height, desktop.stride, *pointer.image, pointer.x,
                          pointer.y);
    }

    const Status converted = convert(desktop, changed);

    if (clip) {
        for (std::uint32_t row = 0; row < clip->height; ++row) {
            std::memcpy(under_pointer(row), saved_.data() + row * clip_row, clip_row);
        }
    }
    return converted;
}

Status CpuCompositor::convert(const DesktopPixels& desktop, const std::span<const ImageRect>* changed) {
    // What this composition changes, for the encoder: the box conversion's parts are exact (a
    // picture pixel depends on its own block only); anything else counts as the whole picture.
    PictureChanges& changes = picture_->changes;
    ++changes.composition;
    changes.whole = !(box_ && changed && composed_);
    changes.rects.clear();
    if (box_) {
        const BgrxImage image{desktop.data, cropped(desktop.width), cropped(desktop.height), desktop.stride};
        const auto factor = static_cast<BoxFactor>(box_factor_);
        const std::uint32_t f = box_factor_;
        const Picture& picture = *picture_;
        // The picture rectangles to convert, widened to even edges (the chroma's 2 × 2 blocks).
        struct Part {
            std::uint32_t left, top, right, bottom;
        };
        std::vector<Part> parts;
        std::uint64_t area = 0;
        if (changed && composed_) {
            for (const ImageRect& r : *changed) {
                const std::uint32_t right = std::min(r.right, image.width);
                const std::uint32_t bottom = std::min(r.bottom, image.height);
                if (r.left >= right || r.top >= bottom) continue;
                const Part part{(r.left / f) & ~1u, (r.top / f) & ~1u,
                                std::min(picture.width, ((right + f - 1) / f + 1) & ~1u),
                                std::min(picture.height, ((bottom + f - 1) / f + 1) & ~1u)};
                parts.push_back(part);
                changes.rects.push_back(PictureRect{part.left, part.top, part.right, part.bottom});
                area += std::uint64_t{part.right - part.left} * (part.bottom - part.top);
            }
        }
        // Parts that share rows become one, so that no two threads write the same pixels.
        std::sort(parts.begin(), parts.end(), [](const Part& x, const Part& y) { return x.top < y.top; });
        std::vector<Part> merged;
        for (const Part& part : parts) {
            if (!merged.empty() && part.top < merged.back().bottom) {
                Part& last = merged.back();
                last.left = std::min(last.left, part.left);
                last.right = std::max(last.right, part.right);
                last.bottom = std::max(last.bottom, part.bottom);
            } else {
                merged.push_back(part);
            }
        }
        parts = std::move(merged);
        area = 0;
        for (const Part& part : parts) area += std::uint64_t{part.right - part.left} * (part.bottom - part.top);
        // Most of the picture changed: converting it whole on all threads is as fast.
        if (!changed || !composed_ || area * 2 > std::uint64_t{picture.width} * picture.height) {
            parts.assign(1, Part{0, 0, picture.width, picture.height});
        }
        // Bands of an even number of rows, a few per thread so that a slow thread holds the
        // others up less.
        const unsigned wanted = pool_->threads() == 1 ? 1 : pool_->threads() * 3;
        const std::uint32_t band_rows = std::max<std::uint32_t>(16, (picture.height / wanted + 1) & ~1u);
        struct Band {
            const Part* part;
            std::uint32_t top, bottom;
        };
        std::vector<Band> bands;
        for (const Part& part : parts) {
            for (std::uint32_t top = part.top; top < part.bottom; top += band_rows)
                bands.push_back(Band{&part, top, std::min(part.bottom, top + band_rows)});
        }
        pool_->run(static_cast<unsigned>(bands.size()), [&](unsigned index) {
            const Band& band = bands[index];
            convert_box(image, factor, picture, band.top, band.bottom, band.part->left, band.part->right);
        });
        composed_ = true;
        return {};
    }
    AVFrame* source = scaler_->source;
    source->data[0] = desktop.data;
    source->linesize[0] = static_cast<int>(desktop.stride);
    const int rc = sws_scale_frame(scaler_->context, scaler_->target, source);
    source->data[0] = nullptr;
    if (rc < 0) return make_error(format("picture conversion failed ({})", av_error_text(rc)));
    composed_ = true;
    return {};
}

}  // namespace veilcast
