// Moving content for the pipeline bench: draws straight onto the root window of $DISPLAY at a
// steady rate, so that the capture sees damage on every frame whatever it reports of child
// windows. A textured panel (desktop-like: gradients, rows of text-like marks) slides across a
// static textured background and a solid box bounces over it; the drawing is done by the server
// (CopyArea from pixmaps, FillRectangle), so this program itself costs next to nothing.
//
//   root_painter [--fps 60] [--full]    --full: the whole screen scrolls instead of one panel
//
// Built by bench/pipeline_bench.sh with the system compiler against libxcb only.
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// A desktop-like texture: a soft colour gradient, with lines of short dark marks (words).
std::uint32_t texel(int x, int y, std::uint32_t seed) {
    const std::uint32_t r = 160 + (x * 80) / 1920;
    const std::uint32_t g = 170 + (y * 60) / 1080;
    const std::uint32_t b = 200 - ((x + y) * 40) / 3000;
    std::uint32_t pixel = (r << 16) | (g << 8) | b;
    const int line = y / 18;
    const int in_line = y % 18;
    if (in_line >= 4 && in_line < 14) {
        const int word = (x + static_cast<int>(mix(line + seed) % 97)) / 48;
        const int in_word = (x + static_cast<int>(mix(line + seed) % 97)) % 48;
        if ((mix(word * 131 + line + seed) & 3) != 0 && in_word < 40 &&
            (mix(static_cast<std::uint32_t>(x / 2) * 7919 + y * 104729 + seed) & 1)) {
            pixel = 0x202020 + (mix(word + seed) & 0x3f3f3f);
        }
    }
    return pixel;
}

xcb_pixmap_t make_texture(xcb_connection_t* c, xcb_screen_t* s, xcb_gcontext_t gc, int w, int h, std::uint32_t seed) {
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pixmap, s->root, w, h);
    const int rows = 32;  // keeps each PutImage far below the request size limit
    std::vector<std::uint32_t> strip(static_cast<std::size_t>(w) * rows);
    for (int y0 = 0; y0 < h; y0 += rows) {
        const int n = std::min(rows, h - y0);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < w; ++x) strip[static_cast<std::size_t>(y) * w + x] = texel(x, y0 + y, seed);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, n, 0, y0, 0, s->root_depth,
                      static_cast<std::uint32_t>(n) * w * 4, reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
    return pixmap;
}

void add_ns(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int fps = 60;
    bool full = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--fps") && i + 1 < argc) {
            fps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--full")) {
            full = true;
        } else {
            std::fprintf(stderr, "usage: root_painter [--fps N] [--full]\n");
            return 2;
        }
    }
    if (fps < 1 || fps > 1000) fps = 60;

    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "root_painter: cannot open the X display\n");
        return 1;
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    xcb_screen_t* s = roots.data;
    if (s->root_depth != 24) {
        std::fprintf(stderr, "root_painter: the root window is not 24 bits deep\n");
        return 1;
    }
    const int sw = s->width_in_pixels;
    const int sh = s->height_in_pixels;

    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(c, gc, s->root, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    const xcb_pixmap_t background = make_texture(c, s, gc, sw, sh, 1);
    const int pw = full ? sw : std::min(sw, 1280);
    const int ph = full ? sh : std::min(sh, 720);
    const xcb_pixmap_t panel = make_texture(c, s, gc, pw, ph, 7);
    xcb_copy_area(c, background, s->root, gc, 0, 0, 0, 0, sw, sh);

    const xcb_gcontext_t box_gc = xcb_generate_id(c);
    xcb_create_gc(c, box_gc, s->root, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);

    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long period = 1000000000L / fps;
    int bx = 100, by = 100, dx = 7, dy = 5;
    const int bw = 240, bh = 160;
    for (std::uint64_t frame = 0;; ++frame) {
        if (full) {
            // The whole screen slides left by 4 pixels a frame, wrapping around.
            const int offset = static_cast<int>((frame * 4) % sw);
            xcb_copy_area(c, panel, s->root, gc, offset, 0, 0, 0, sw - offset, sh);
            if (offset > 0) xcb_copy_area(c, panel, s->root, gc, 0, 0, sw - offset, 0, offset, sh);
        } else {
            // The panel moves along a slow diagonal path; what it uncovers is background.
            const int range_x = sw - pw, range_y = sh - ph;
            const int t = static_cast<int>(frame % 600);
            const int px = range_x * (t < 300 ? t : 600 - t) / 300;
            const int py = range_y * (t < 300 ? t : 600 - t) / 300;
            xcb_copy_area(c, background, s->root, gc, 0, 0, 0, 0, sw, sh);
            xcb_copy_area(c, panel, s->root, gc, 0, 0, px, py, pw, ph);
        }
        bx += dx;
        by += dy;
        if (bx < 0 || bx + bw > sw) dx = -dx, bx += 2 * dx;
        if (by < 0 || by + bh > sh) dy = -dy, by += 2 * dy;
        const std::uint32_t colour = 0xff0000u >> ((frame / 30) % 3 * 8);
        xcb_change_gc(c, box_gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t box{static_cast<std::int16_t>(bx), static_cast<std::int16_t>(by), bw, bh};
        xcb_poly_fill_rectangle(c, s->root, box_gc, 1, &box);
        // A round trip per frame: the drawing never runs ahead of the server.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 0;  // the display went away

        add_ns(next, period);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) next = now;  // fell far behind: no burst to catch up
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}
