// A Wayland client that draws known content for the capture tests: one xdg toplevel (sway
// tiles it over the whole output) painted through wl_shm, driven by lines on standard input.
//
//   fill RRGGBB             the whole window in one colour
//   rect X Y W H RRGGBB     a rectangle (window coordinates); only it is damaged
//   animate full|small|off  every frame redrawn whole, a 64 × 64 square moved each frame, or
//                           nothing (benches)
//
// Each drawing command answers "ok" once sway presented the frame that holds it (the frame
// callback). At start, and after every new size, it prints "size W H" when that size is drawn.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "xdg-shell-client.h"

namespace {

// One shared memory image. It is busy from the commit until the compositor's release event, and
// its pixels must not be written in between.
struct Buffer {
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
    std::size_t bytes = 0;
    bool busy = false;
};

struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

struct Painter {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;

    // Canvas and buffers have this size; resize() changes them together.
    std::int32_t width = 0, height = 0;  // the drawn size
    // The size last proposed by the compositor, where 0 leaves the choice to the client.
    std::int32_t pending_width = 0, pending_height = 0;
    bool configured = false;
    bool closed = false;
    std::vector<std::uint32_t> canvas;  // what the window shows, XRGB
    // The colour of the last fill. A new size starts with it, and the moving square is erased with
    // it.
    std::uint32_t background = 0x000000;
    // Two, so that a frame can be drawn while the compositor still reads the one before.
    Buffer buffers[2];
    wl_callback* frame = nullptr;  // the callback of the last commit
    std::string animation = "off";
    std::uint32_t tick = 0;
};

void release_buffer(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener{release_buffer};

// Resetting the entry also clears busy, as no release event will come for a destroyed buffer.
void free_buffers(Painter& p) {
    for (Buffer& b : p.buffers) {
        if (b.buffer) wl_buffer_destroy(b.buffer);
        if (b.pixels) munmap(b.pixels, b.bytes);
        b = Buffer{};
    }
}

// Replaces both buffers with ones of the current size. At 640 × 480 the stride is 2560 bytes and
// each buffer has 1228800. On false the caller has to give up drawing.
bool make_buffers(Painter& p) {
    free_buffers(p);
    const std::size_t stride = static_cast<std::size_t>(p.width) * 4;
    for (Buffer& b : p.buffers) {
        b.bytes = stride * static_cast<std::size_t>(p.height);
        const int fd = memfd_create("painter", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(b.bytes)) != 0) return false;
        void* map = mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return false;
        b.pixels = static_cast<std::uint32_t*>(map);
        wl_shm_pool* pool = wl_shm_create_pool(p.shm, fd, static_cast<std::int32_t>(b.bytes));
        b.buffer = wl_shm_pool_create_buffer(pool, 0, p.width, p.height, static_cast<std::int32_t>(stride),
                                             WL_SHM_FORMAT_XRGB8888);
        // The buffer keeps the pool's memory alive on the compositor's side, and the mapping keeps
        // it alive here, so neither the pool nor the descriptor is needed any longer.
        wl_shm_pool_destroy(pool);
        close(fd);
        wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
    }
    return true;
}

// Changes the canvas alone; present() brings it to the screen. The rectangle is clipped to the
// window: x = -10 with w = 64 paints columns 0 to 53, and one wholly outside paints nothing.
void paint(Painter& p, const Rect& r, std::uint32_t rgb) {
    const std::int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const std::int32_t x1 = std::min(r.x + r.w, p.width), y1 = std::min(r.y + r.h, p.height);
    for (std::int32_t y = y0; y < y1; ++y)
        for (std::int32_t x = x0; x < x1; ++x) p.canvas[static_cast<std::size_t>(y) * p.width + x] = rgb;
}

// Declared early because frame_done and present call each other. Frames that no command waits for
// leave answers at 0.
void present(Painter& p, const std::vector<Rect>& damage, int answers = 0);

// One commit's frame callback, with the answers owed once that commit is presented.
struct FrameRequest {
    Painter* painter;
    int answers;
};

// Pays the answers owed for this commit, then draws the next animation frame, whose own callback
// carries the animation on. The request was allocated by present() and is freed here.
void frame_done(void* data, wl_callback* callback, std::uint32_t) {
    auto* request = static_cast<FrameRequest*>(data);
    Painter& p = *request->painter;
    for (int i = 0; i < request->answers; ++i) std::printf("ok\n");
    std::fflush(stdout);
    delete request;
    wl_callback_destroy(callback);
    // A command can commit while an earlier callback is outstanding. Only the newest one continues
    // the animation, or two chains of frames would run side by side.
    const bool last = p.frame == callback;
    if (last) p.frame = nullptr;
    if (!last) return;
    if (p.animation == "full") {
        // The tick makes the colour differ from one frame to the next: 0x000000, 0x010305,
        // 0x02060A and so on, cut to 24 bits.
        paint(p, Rect{0, 0, p.width, p.height}, (p.tick++ * 0x010305u) & 0xFFFFFF);
        present(p, {Rect{0, 0, p.width, p.height}});
    } else if (p.animation == "small") {
        // Keeps the square inside the window: at width 640 the span is 576, so x runs from 0 to
        // 575 and starts again. The minimum of 1 avoids a remainder by zero in narrow windows.
        const std::int32_t span = std::max(p.width - 64, 1);
        const Rect old{static_cast<std::int32_t>(p.tick % span), 100, 64, 64};
        // The old place gets the plain background, so anything a rect command drew there is lost.
        // Both places are then reported as damage.
        paint(p, old, p.background);
        ++p.tick;
        const Rect now{static_cast<std::int32_t>(p.tick % span), 100, 64, 64};
        paint(p, now, 0xFFFFFF);
        present(p, {old, now});
    }
}
const wl_callback_listener kFrameListener{frame_done};

// Copies the canvas into a free buffer and commits it with this damage.
void present(Painter& p, const std::vector<Rect>& damage, int answers) {
    Buffer* free = nullptr;
    for (Buffer& b : p.buffers)
        if (!b.busy) free = &b;
    // With both buffers in use, events are handled until one is released. That can run other
    // listeners, a resize among them, so the buffers are looked over afresh after each dispatch.
    // If the connection fails, nothing is committed and the answers are not printed.
    while (!free) {
        if (wl_display_dispatch(p.display) < 0) return;
        for (Buffer& b : p.buffers)
            if (!b.busy) free = &b;
    }
    // The whole canvas is copied even for small damage, because this buffer may hold an older
    // frame than the one on screen.
    std::memcpy(free->pixels, p.canvas.data(), free->bytes);
    free->busy = true;
    wl_surface_attach(p.surface, free->buffer, 0, 0);
    for (const Rect& r : damage) wl_surface_damage_buffer(p.surface, r.x, r.y, r.w, r.h);
    // A frame callback belongs to the next commit, so it has to be requested before it.
    p.frame = wl_surface_frame(p.surface);
    wl_callback_add_listener(p.frame, &kFrameListener, new FrameRequest{&p, answers});
    wl_surface_commit(p.surface);
    wl_display_flush(p.display);
}

void resize(Painter& p) {
    p.width = p.pending_width > 0 ? p.pending_width : 640;
    p.height = p.pending_height > 0 ? p.pending_height : 480;
    // Earlier rectangles do not survive a new size; the canvas starts again in the background
    // colour.
    p.canvas.assign(static_cast<std::size_t>(p.width) * p.height, p.background);
    if (!make_buffers(p)) {
        std::fprintf(stderr, "painter: no shared memory\n");
        // Ends the loop in main.
        p.closed = true;
        return;
    }
    present(p, {Rect{0, 0, p.width, p.height}});
    // Waits until the compositor has handled the commit, so the size is not announced before it.
    wl_display_roundtrip(p.display);
    std::printf("size %d %d\n", p.width, p.height);
    std::fflush(stdout);
}

// A client that leaves pings unanswered is taken for hung.
void wm_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmListener{wm_ping};

void surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto& p = *static_cast<Painter*>(data);
    // The acknowledgement has to come before the commit that resize() makes for this size.
    xdg_surface_ack_configure(surface, serial);
    p.configured = true;
    // The empty canvas covers the first configure, when nothing has been drawn yet.
    if (p.pending_width != p.width || p.pending_height != p.height || p.canvas.empty()) resize(p);
}
const xdg_surface_listener kSurfaceListener{surface_configure};

// Only notes the size. The xdg_surface configure event that follows ends the group of changes, and
// the size is applied there.
void toplevel_configure(void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
    auto& p = *static_cast<Painter*>(data);
    p.pending_width = w;
    p.pending_height = h;
}
void toplevel_close(void* data, xdg_toplevel*) { static_cast<Painter*>(data)->closed = true; }
const xdg_toplevel_listener kToplevelListener{toplevel_configure, toplevel_close};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto& p = *static_cast<Painter*>(data);
    // Version 4 is needed for wl_surface_damage_buffer, which present() uses.
    if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        p.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        p.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
        p.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
}
// The listener needs an entry for this event, even though nothing is done with it.
void global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{global, global_remove};

// One command line; false on a line it does not know.
bool command(Painter& p, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "fill" || verb == "rect") {
        // The whole window, which fill keeps and rect overwrites with its own numbers.
        Rect r{0, 0, p.width, p.height};
        if (verb == "rect" && !(in >> r.x >> r.y >> r.w >> r.h)) return false;
        std::string colour;
        // Exactly six hex digits are let through, so the conversion below cannot throw: "FF8000"
        // gives 0xFF8000.
        if (!(in >> colour) || colour.size() != 6 ||
            colour.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        const std::uint32_t rgb = static_cast<std::uint32_t>(std::stoul(colour, nullptr, 16));
        if (verb == "fill") p.background = rgb;
        paint(p, r, rgb);
        // The 1 is this command's "ok", printed by frame_done and not here.
        present(p, {r}, 1);
        return true;
    }
    if (verb == "animate") {
        in >> p.animation;
        // Starts the chain of frames when none is outstanding; otherwise the pending callback
        // picks up the new mode. The answer follows at once, without waiting for a frame.
        if (p.animation != "off" && !p.frame) present(p, {Rect{0, 0, p.width, p.height}});
        std::printf("ok\n");
        std::fflush(stdout);
        return true;
    }
    return false;
}

}  // namespace

int main() {
    Painter p;
    p.display = wl_display_connect(nullptr);
    if (!p.display) {
        std::fprintf(stderr, "painter: cannot connect to the Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(p.display);
    wl_registry_add_listener(registry, &kRegistryListener, &p);
    // The registry announces its globals as events, so the check below needs this round trip
    // first.
    wl_display_roundtrip(p.display);
    if (!p.compositor || !p.shm || !p.wm_base) {
        std::fprintf(stderr, "painter: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(p.wm_base, &kWmListener, &p);
    p.surface = wl_compositor_create_surface(p.compositor);
    p.xsurface = xdg_wm_base_get_xdg_surface(p.wm_base, p.surface);
    xdg_surface_add_listener(p.xsurface, &kSurfaceListener, &p);
    p.toplevel = xdg_surface_get_toplevel(p.xsurface);
    xdg_toplevel_add_listener(p.toplevel, &kToplevelListener, &p);
    xdg_toplevel_set_title(p.toplevel, "painter");
    // A commit without a buffer asks for the first configure event. xdg-shell allows no buffer
    // before that event is acknowledged.
    wl_surface_commit(p.surface);

    // Holds the start of a line whose end has not been read yet.
    std::string pending;
    while (!p.closed) {
        // Requests still in the client's buffer would otherwise wait there while poll sleeps.
        wl_display_flush(p.display);
        pollfd fds[2] = {{wl_display_get_fd(p.display), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (wl_display_dispatch(p.display) < 0) break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char chunk[1024];
            const ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0) break;  // the test closed its end
            pending.append(chunk, static_cast<std::size_t>(n));
            // One read may bring several lines or part of one: "fill 00FF00" with its newline and
            // then "re" runs the fill and keeps "re" for the next read.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Before the first configure there is no canvas to paint on, so a command that
                // early is answered with an error too.
                if (!p.configured || !command(p, line)) {
                    std::printf("error %s\n", line.c_str());
                    std::fflush(stdout);
                }
            }
        }
    }
    free_buffers(p);
    wl_display_disconnect(p.display);
    return 0;
}
