// Composition on the CPU (the Linux pipeline): the captured desktop image with the pointer
// drawn in, scaled to the stream size and converted to YUV 4:2:0 (BT.709, limited range) in one
// pass. An odd last column or row of the desktop is left out (cropped) before the scaling, so a
// 1001 × 601 desktop streams at 1000 × 600 with no scaling at all: our own box conversion on a few threads when the stream has the desktop's size or
// exactly half of it (even sizes), libswscale for any other ratio. The pointer is drawn at desktop resolution before the scaling, so that it scales with
// the picture. set_stream_size is the only place that allocates a picture (per frame,
// libswscale's frame API takes just two small buffer references); a frame target keeps its
// picture alive after a resize. Only the session thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "video/cursor.hpp"
#include "encoder/frame_target.hpp"

namespace veilcast {

class BandPool;

// What the CPU compositor produces.
inline constexpr FrameFormat kCpuFrameFormat{FrameLocation::SystemMemory, PixelFormat::Yuv420p};

// The captured desktop: rows of 32-bit pixels, bytes B G R X (the fourth byte is ignored).
// compose writes the pointer into these pixels and restores them before it returns.
struct DesktopPixels {
    std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // bytes per row, at least 4 × width
};

// A rectangle of the desktop image, in its pixels: [left, right) × [top, bottom).
struct ImageRect {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    bool operator==(const ImageRect&) const = default;
};

// The pointer as the compositor draws it: drawn when `draw` and `visible` are set, there is an
// image, and it touches the desktop (clipped to it).
struct PointerOverlay {
    const PointerImage* image = nullptr;
    std::int32_t x = 0;  // top-left corner of the image, in desktop pixels
    std::int32_t y = 0;
    bool visible = false;
    bool draw = false;
};

struct CompositorOptions {
    unsigned threads = 0;        // 0: as many as the CPUs this process may use call for
    bool box_conversion = true;  // false: libswscale for every size (the reference in tests)
};

class CpuCompositor {
public:
    // A compositor for a desktop of this size, whose stream size starts at the desktop size with
    // an odd last column or row cropped.
    static Result<std::unique_ptr<CpuCompositor>> create(std::uint32_t desktop_width, std::uint32_t desktop_height,
                                                         CompositorOptions options = {});
    ~CpuCompositor();
    CpuCompositor(const CpuCompositor&) = delete;
    CpuCompositor& operator=(const CpuCompositor&) = delete;

    // Makes a picture of this size and prepares the conversion: the box conversion at equal or
    // half size, else libswscale with area averaging to shrink and bilinear to enlarge.
    Status set_stream_size(std::uint32_t width, std::uint32_t height);
    // Composes one picture from the desktop image, whose size must be the desktop size.
    Status compose(const DesktopPixels& desktop, const PointerOverlay& pointer);
    // The same where the desktop changed since the last composition: only the picture pixels of
    // these rectangles are converted, the rest stays as it was. The caller owes a whole
    // composition when the pointer moved or changed. The whole picture is composed anyway when
    // it is new (after set_stream_size), libswscale converts, or the rectangles cover most of
    // the picture. The picture's `changes` tell the encoder what each composition changed: the
    // parts of these rectangles (at the box conversion's sizes), else the whole picture.
    Status compose_changed(const DesktopPixels& desktop, const PointerOverlay& pointer,
                           std::span<const ImageRect> changed);

    const Picture& picture() const { return *picture_; }
    // The current picture, kept alive by the target.
    FrameTarget frame_target() const;
    // Whether the current stream size takes the box conversion, and the conversion's threads.
    bool box_conversion() const { return box_; }
    unsigned threads() const { return threads_; }
    std::uint32_t desktop_width() const { return desktop_width_; }
    std::uint32_t desktop_height() const { return desktop_height_; }
    std::uint32_t stream_width() const { return picture_->width; }
    std::uint32_t stream_height() const { return picture_->height; }

private:
    struct Scaler;
    CpuCompositor(std::uint32_t desktop_width, std::uint32_t desktop_height, CompositorOptions options);
    Status compose_parts(const DesktopPixels& desktop, const PointerOverlay& pointer,
                         const std::span<const ImageRect>* changed);
    Status convert(const DesktopPixels& desktop, const std::span<const ImageRect>* changed);

    std::uint32_t desktop_width_ = 0;
    std::uint32_t desktop_height_ = 0;
    std::shared_ptr<Picture> picture_;
    CompositorOptions options_;
    unsigned threads_ = 1;
    bool box_ = false;
    std::uint8_t box_factor_ = 1;
    bool composed_ = false;            // the picture holds a whole composition
    std::unique_ptr<BandPool> pool_;   // the box conversion's threads
    std::unique_ptr<Scaler> scaler_;   // libswscale, for the other sizes
    std::vector<std::uint8_t> saved_;  // the desktop pixels under the pointer during compose
};

}  // namespace veilcast
