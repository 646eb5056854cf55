// The latency bench's painter on the root window of $DISPLAY, through xcb.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "latency_painter.hpp"

namespace veilcast::bench {
namespace {

// Draws the bench's boxes and scrolling textures straight onto the X root window. open() connects
// and uploads two pixmaps, then draws the first picture through the same calls that later frames
// use. Drawing calls only queue requests on the connection; present() is the step that makes the
// server carry them out. One graphics context serves uploads, fills and copies.
class X11Painter final : public LatencyPainter {
public:
    using LatencyPainter::LatencyPainter;

    ~X11Painter() override {
        // A failed xcb_connect still returns an object that has to be disconnected, so this also
        // covers an open() that returned false. The server frees the pixmaps and the graphics
        // context with the connection.
        if (c_) xcb_disconnect(c_);
    }

    bool open() override {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return false;
        // The screen data belongs to the connection, so s_ is valid only until the disconnect.
        s_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        width_ = s_->width_in_pixels;
        height_ = s_->height_in_pixels;
        gc_ = xcb_generate_id(c_);
        // With exposures on, the server would answer each copy from a pixmap with an event, and
        // nothing here reads events.
        const std::uint32_t no_exposures = 0;
        xcb_create_gc(c_, gc_, s_->root, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
        textures_[0] = texture(1);
        textures_[1] = texture(9);
        show_texture(0, 0);
        mark(0);
        present(0);
        return true;
    }

private:
    void fill_box(const PaintBox& box, std::uint32_t rgb) override {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rectangle{static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y),
                                        static_cast<std::uint16_t>(box.w), static_cast<std::uint16_t>(box.h)};
        xcb_poly_fill_rectangle(c_, s_->root, gc_, 1, &rectangle);
    }

    void show_texture(int index, std::uint32_t offset) override {
        xcb_copy_area(c_, textures_[index], s_->root, gc_, static_cast<std::int16_t>(offset), 0, 0, 0,
                      static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
    }

    // Waiting for any reply flushes the queue and proves that the server has processed every
    // earlier request.
    void present(std::uint32_t) override { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // A texture twice as wide as the screen, for the scrolling.
    xcb_pixmap_t texture(std::uint32_t seed) {
        // Offsets from 0 to width_ keep the copied area inside the pixmap.
        const std::uint32_t w = 2 * width_, h = height_;
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, s_->root_depth, pixmap, s_->root, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h));
        // At w = 3840, 16 rows are 245 760 bytes, under the core protocol's 262 140-byte request
        // limit.
        const std::uint32_t rows = 16;
        std::vector<std::uint32_t> strip(std::size_t{w} * rows);
        for (std::uint32_t y0 = 0; y0 < h; y0 += rows) {
            // With h = 1080 the last strip starts at row 1072 and has 8 rows.
            const std::uint32_t n = std::min(rows, h - y0);
            for (std::uint32_t y = 0; y < n; ++y)
                for (std::uint32_t x = 0; x < w; ++x) strip[std::size_t{y} * w + x] = texture_pixel(x, y0 + y, seed);
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y0), 0, s_->root_depth, n * w * 4,
                          reinterpret_cast<const std::uint8_t*>(strip.data()));
        }
        return pixmap;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* s_ = nullptr;
    xcb_gcontext_t gc_ = 0;
    xcb_pixmap_t textures_[2]{};
};

}  // namespace

std::unique_ptr<LatencyPainter> make_x11_painter(std::string scene, double seconds) {
    return std::make_unique<X11Painter>(std::move(scene), seconds);
}

}  // namespace veilcast::bench
