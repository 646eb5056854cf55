// What an encoder reads: a frame target is one of two kinds, a picture in memory or a Direct3D 11
// texture, each with its own pixel format and size (an encoder registers a surface with the size
// the target carries, never with one of its own), and holds an owner that keeps the surface alive
// for as long as the target is kept. An encoder keeps its target for its whole life, so a capture
// that is resized (and makes a new surface) never frees one an encoder registered.
// Each encoder candidate states the FrameFormat it reads; the capture prepares that format.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

// The Direct3D 11 objects are named, never defined, outside the Windows backends.
struct ID3D11Device;
struct ID3D11Texture2D;

namespace veilcast {

enum class PixelFormat : std::uint8_t {
    Bgra,     // one plane, 4 bytes per pixel, B G R A
    Nv12,     // a luma plane and one interleaved U V plane, chroma halved both ways
    Yuv420p,  // three planes, chroma halved both ways; BT.709 limited range
};

enum class FrameLocation : std::uint8_t { SystemMemory, D3D11Texture };

struct FrameFormat {
    FrameLocation location = FrameLocation::SystemMemory;
    PixelFormat format = PixelFormat::Yuv420p;
    bool operator==(const FrameFormat&) const = default;
};

// A rectangle of a picture, in its pixels: [left, right) × [top, bottom).
struct PictureRect {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    bool operator==(const PictureRect&) const = default;
};

// Where the last composition changed the picture, for an encoder that can leave the rest alone.
// `composition` counts the compositions into this picture: an encoder that did not see the one
// before the last cannot know what changed since its last picture and takes it all as changed.
struct PictureChanges {
    std::uint64_t composition = 0;
    bool whole = true;               // `rects` do not tell: anything may have changed
    std::vector<PictureRect> rects;  // otherwise nothing outside them changed
};

// A picture in memory: what the CPU compositor produces and the Linux encoders read.
struct Picture {
    PixelFormat format = PixelFormat::Yuv420p;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<std::uint8_t*, 3> planes{};
    std::array<int, 3> strides{};
    std::vector<std::uint8_t> storage;  // owns the planes
    PictureChanges changes;
};

// A picture in memory: its format, size, planes and changes are the Picture's own.
struct PictureTarget {
    const Picture* picture = nullptr;
};

// A Direct3D 11 texture of the capture's device, updated in place, of this format and size.
struct TextureTarget {
    ID3D11Device* device = nullptr;
    ID3D11Texture2D* texture = nullptr;
    PixelFormat format = PixelFormat::Bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class FrameTarget {
public:
    FrameTarget() = default;  // a picture target without a picture
    FrameTarget(PictureTarget picture, std::shared_ptr<const void> owner)
        : surface_(picture), owner_(std::move(owner)) {}
    FrameTarget(TextureTarget texture, std::shared_ptr<const void> owner)
        : surface_(texture), owner_(std::move(owner)) {}

    // The picture, or null for a texture target (or a picture target without one).
    const Picture* picture() const {
        const auto* in_memory = std::get_if<PictureTarget>(&surface_);
        return in_memory ? in_memory->picture : nullptr;
    }
    // The texture, or null for a picture target.
    const TextureTarget* texture() const { return std::get_if<TextureTarget>(&surface_); }

    FrameFormat format() const {
        if (const TextureTarget* t = texture()) return {FrameLocation::D3D11Texture, t->format};
        const Picture* p = picture();
        return {FrameLocation::SystemMemory, p ? p->format : PixelFormat::Yuv420p};
    }
    std::uint32_t width() const {
        if (const TextureTarget* t = texture()) return t->width;
        return picture() ? picture()->width : 0;
    }
    std::uint32_t height() const {
        if (const TextureTarget* t = texture()) return t->height;
        return picture() ? picture()->height : 0;
    }
    // Keeps the picture or texture (and device) alive.
    const std::shared_ptr<const void>& owner() const { return owner_; }

private:
    std::variant<PictureTarget, TextureTarget> surface_;
    std::shared_ptr<const void> owner_;
};

}  // namespace veilcast
