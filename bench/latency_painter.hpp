// The latency bench's painter: one scene drawn at 60 Hz on a display server, each change marked
// with its number in a row of 16 blocks at the top-left corner (white = 1, black = 0, 32 × 32
// pixels each), and the instant at which the server had each change.
//   static: a still desktop with a sudden change every 150 ms (a 300 × 200 box);
//   scroll: the whole desktop scrolls by 4 pixels each frame; full: a new full screen each frame.
// The scenes are the same on every server; each server's painter draws them its own way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace veilcast::bench {

constexpr int kMarkBits = 16;
constexpr int kMarkBlock = 32;

// A cheap integer hash: the scenes' pseudo-random boxes, colours and glyphs.
std::uint32_t mix(std::uint32_t x);

// The pixel (0xRRGGBB) at (x, y) of a scene texture: a gradient with lines of text.
std::uint32_t texture_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t seed);

struct PaintBox {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

class LatencyPainter {
public:
    LatencyPainter(std::string scene, double seconds) : scene_(std::move(scene)), seconds_(seconds) {}
    virtual ~LatencyPainter() = default;

    // Connects, fills the screen with the first texture and marks change 0; false when the
    // display cannot be reached.
    virtual bool open() = 0;

    // Paints until the time is over or `stop` is set; change n's instant is changes()[n - 1].
    void run(const std::atomic<bool>& stop);
    std::vector<Instant> changes();
    // When the server reports it (after run()): the instant change n was on the screen, at
    // [n - 1]; empty when it does not (X11 shows a change as it draws it).
    virtual std::vector<std::optional<Instant>> shown() { return {}; }

protected:
    // The screen's size, known after open().
    std::uint32_t width_ = 0, height_ = 0;

    // Drawing, in screen coordinates; nothing needs to be visible before present().
    virtual void fill_box(const PaintBox& box, std::uint32_t rgb) = 0;
    // Texture `index` (0 or 1, each 2 × width wide) from column `offset` over the whole screen.
    virtual void show_texture(int index, std::uint32_t offset) = 0;
    // Returns once the server has everything drawn so far, which shows change `number`.
    virtual void present(std::uint32_t number) = 0;
    // After the last change: collects what the server still reports about the changes.
    virtual void settle() {}

    void mark(std::uint32_t number);

private:
    std::string scene_;
    double seconds_;
    std::mutex mutex_;
    std::vector<Instant> changes_;
};

// The painter on the root window of $DISPLAY (X11).
std::unique_ptr<LatencyPainter> make_x11_painter(std::string scene, double seconds);
// The painter as a Wayland client on $WAYLAND_DISPLAY: one toplevel that the compositor tiles
// over the whole output (a headless sway with one output and no borders), drawn through wl_shm.
std::unique_ptr<LatencyPainter> make_wayland_painter(std::string scene, double seconds);

}  // namespace veilcast::bench
