// The latency bench's painter as a Wayland client: one xdg toplevel drawn through wl_shm from a
// canvas of the window's size. A change is had by the server once its commit came back from a
// round trip (wl_display.sync), as an X11 change is once the server answered a request after it;
// the compositor shows it on its next output frame, and the frame callback of its commit tells
// when (in whole milliseconds of CLOCK_MONOTONIC, where sway stamps its output frames; sway's
// headless outputs send no presentation feedback).
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "latency_painter.hpp"
#include "xdg-shell-client.h"

namespace veilcast::bench {
namespace {

// A wl_buffer and the client's mapping of the same memory. busy lasts from present()'s attach
// until the compositor's release event; writing the pixels in between could change a picture the
// compositor is still reading.
struct ShmBuffer {
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
    std::size_t bytes = 0;
    bool busy = false;
};

// Drawing goes into canvas_ and the touched areas into damage_; present() copies the canvas into a
// free buffer and commits it. Events are handled only while a call here dispatches the display, so
// the listeners run on the calling thread and take no lock. open() must therefore finish before
// run() starts on another thread.
class WaylandPainter final : public LatencyPainter {
public:
    using LatencyPainter::LatencyPainter;

    // xdg-shell wants the toplevel gone before its xdg_surface, and that before the wl_surface;
    // the connection closes last because the destroy calls use it.
    ~WaylandPainter() override {
        free_buffers();
        if (toplevel_) xdg_toplevel_destroy(toplevel_);
        if (xsurface_) xdg_surface_destroy(xsurface_);
        if (surface_) wl_surface_destroy(surface_);
        if (display_) wl_display_disconnect(display_);
    }

    bool open() override {
        display_ = wl_display_connect(nullptr);
        if (!display_) return false;
        wl_registry* registry = wl_display_get_registry(display_);
        wl_registry_add_listener(registry, &kRegistryListener, this);
        wl_display_roundtrip(display_);
        if (!compositor_ || !shm_ || !wm_base_) {
            std::fprintf(stderr, "latency client: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
            return false;
        }
        xdg_wm_base_add_listener(wm_base_, &kWmListener, this);
        surface_ = wl_compositor_create_surface(compositor_);
        xsurface_ = xdg_wm_base_get_xdg_surface(wm_base_, surface_);
        xdg_surface_add_listener(xsurface_, &kSurfaceListener, this);
        toplevel_ = xdg_surface_get_toplevel(xsurface_);
        xdg_toplevel_add_listener(toplevel_, &kToplevelListener, this);
        xdg_toplevel_set_title(toplevel_, "latency");
        // A commit without a buffer asks for the first configure event; xdg-shell allows no buffer
        // before that is acknowledged.
        wl_surface_commit(surface_);
        while (!configured_)
            if (wl_display_dispatch(display_) < 0) return false;
        if (configured_width_ <= 0 || configured_height_ <= 0) {
            // sway sizes a tiled window once it is mapped: a small first picture maps it.
            width_ = height_ = 64;
            if (!make_buffers()) return false;
            // Cleared so that the loop waits for a further configure; one that still gives a size
            // of 0 does not end it.
            configured_ = false;
            wl_surface_attach(surface_, buffers_[0].buffer, 0, 0);
            wl_surface_commit(surface_);
            while (!configured_ || configured_width_ <= 0 || configured_height_ <= 0)
                if (wl_display_dispatch(display_) < 0) return false;
            wl_surface_attach(surface_, nullptr, 0, 0);
            free_buffers();
        }
        // The size is fixed from here on: a later configure changes only configured_width_ and
        // configured_height_, not the canvas, textures or buffers.
        width_ = static_cast<std::uint32_t>(configured_width_);
        height_ = static_cast<std::uint32_t>(configured_height_);
        canvas_.assign(std::size_t{width_} * height_, 0);
        // Rendering both textures once leaves only row copies for each tick. At 1920 × 1080 one
        // texture takes 3840 × 1080 × 4 bytes, about 16.6 MB.
        for (int i = 0; i < 2; ++i) {
            textures_[i].resize(std::size_t{2 * width_} * height_);
            for (std::uint32_t y = 0; y < height_; ++y)
                for (std::uint32_t x = 0; x < 2 * width_; ++x)
                    textures_[i][std::size_t{y} * 2 * width_ + x] = texture_pixel(x, y, i == 0 ? 1 : 9);
        }
        if (!make_buffers()) return false;
        show_texture(0, 0);
        mark(0);
        present(0);
        return true;
    }

private:
    // Clips the box to the screen before touching the canvas: x = -10 with w = 30 paints columns 0
    // to 19. A box wholly outside adds no damage.
    void fill_box(const PaintBox& box, std::uint32_t rgb) override {
        const std::int32_t x0 = std::max(box.x, 0), y0 = std::max(box.y, 0);
        const std::int32_t x1 = std::min<std::int32_t>(box.x + box.w, static_cast<std::int32_t>(width_));
        const std::int32_t y1 = std::min<std::int32_t>(box.y + box.h, static_cast<std::int32_t>(height_));
        if (x1 <= x0 || y1 <= y0) return;
        for (std::int32_t y = y0; y < y1; ++y)
            std::fill_n(&canvas_[static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x0)], x1 - x0, rgb);
        damage_.push_back(PaintBox{x0, y0, x1 - x0, y1 - y0});
    }

    // Copies a screen-wide window from each texture row. offset + width_ must not exceed 2 ×
    // width_, which run() ensures by keeping offset below width_.
    void show_texture(int index, std::uint32_t offset) override {
        for (std::uint32_t y = 0; y < height_; ++y)
            std::memcpy(&canvas_[std::size_t{y} * width_], &textures_[index][std::size_t{y} * 2 * width_ + offset],
                        std::size_t{width_} * 4);
        damage_.push_back(PaintBox{0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)});
    }

    std::vector<std::optional<Instant>> shown() override { return shown_; }

    void present(std::uint32_t number) override {
        ShmBuffer* free = nullptr;
        while (!(free = free_buffer()))
            if (wl_display_dispatch(display_) < 0) return;
        // The whole canvas is copied, not just the damage, because the buffers take turns and this
        // one may hold a picture several changes old.
        std::memcpy(free->pixels, canvas_.data(), free->bytes);
        free->busy = true;
        wl_surface_attach(surface_, free->buffer, 0, 0);
        for (const PaintBox& d : damage_) wl_surface_damage_buffer(surface_, d.x, d.y, d.w, d.h);
        damage_.clear();
        // The callback belongs to the next commit, so it is requested first. Change 0 gets none,
        // as shown_ starts at change 1. frame_done() frees the Shown.
        if (number > 0) wl_callback_add_listener(wl_surface_frame(surface_), &kFrameListener, new Shown{this, number});
        wl_surface_commit(surface_);
        wl_display_roundtrip(display_);
    }

    // Frame events are handled only when dispatched, so each 40 ms pause ends in a round trip; 120
    // ms in all covers about seven refreshes at 60 Hz.
    void settle() override {
        // The last change's output frame comes within a refresh or two.
        for (int i = 0; i < 3; ++i) {
            const timespec pause{0, 40 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            wl_display_roundtrip(display_);
        }
    }

    struct Shown {
        WaylandPainter* painter;
        std::uint32_t number;
    };
    // Turns the compositor's stamp into an Instant that does not depend on how late the event is
    // dispatched. Handled at 5000.3 ms with stamp 4996, the age is 4 ms and the result lies 0.3 +
    // 4 - 0.5 = 3.8 ms back, at 4996.5.
    static void frame_done(void* data, wl_callback* callback, std::uint32_t milliseconds) {
        auto* shown = static_cast<Shown*>(data);
        // The stamp is CLOCK_MONOTONIC in milliseconds, wrapped to 32 bits.
        timespec clock{};
        clock_gettime(CLOCK_MONOTONIC, &clock);
        const Instant at = now();
        const auto clock_ms = static_cast<std::uint32_t>(clock.tv_sec * 1000 + clock.tv_nsec / 1000000);
        // Unsigned subtraction stays right across the wrap: clock 5 and stamp 4294967290 give 11.
        // A stamp ahead of the clock gives a huge age and fails the test below, leaving the entry
        // empty.
        const std::uint32_t ago = clock_ms - milliseconds;
        auto& all = shown->painter->shown_;
        if (all.size() < shown->number) all.resize(shown->number);
        // The middle of the stamp's millisecond, from the start of the current one.
        if (ago < 1000)
            all[shown->number - 1] = at - std::chrono::nanoseconds(clock.tv_nsec % 1000000) -
                                     std::chrono::milliseconds(ago) + std::chrono::microseconds(500);
        delete shown;
        wl_callback_destroy(callback);
    }
    static constexpr wl_callback_listener kFrameListener{&frame_done};

    ShmBuffer* free_buffer() {
        for (ShmBuffer& b : buffers_)
            if (!b.busy) return &b;
        return nullptr;
    }

    void free_buffers() {
        for (ShmBuffer& b : buffers_) {
            if (b.buffer) wl_buffer_destroy(b.buffer);
            if (b.pixels) munmap(b.pixels, b.bytes);
            b = ShmBuffer{};
        }
    }

    // Makes each buffer for the current width_ and height_ in its own memory file. On failure it
    // returns at once, and the destructor frees those already made.
    bool make_buffers() {
        const std::size_t stride = std::size_t{width_} * 4;
        for (ShmBuffer& b : buffers_) {
            b.bytes = stride * height_;
            const int fd = memfd_create("latency-painter", MFD_CLOEXEC);
            if (fd < 0) return false;
            if (ftruncate(fd, static_cast<off_t>(b.bytes)) != 0) {
                close(fd);
                return false;
            }
            void* map = mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) {
                close(fd);
                return false;
            }
            b.pixels = static_cast<std::uint32_t*>(map);
            wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(b.bytes));
            b.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(width_),
                                                 static_cast<std::int32_t>(height_), static_cast<std::int32_t>(stride),
                                                 WL_SHM_FORMAT_XRGB8888);
            // The buffer keeps the pool's memory alive and the mapping outlasts the descriptor, so
            // both handles can go now.
            wl_shm_pool_destroy(pool);
            close(fd);
            // The listener keeps the address of b, which stays valid because buffers_ is an array
            // inside the painter.
            wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
        }
        return true;
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto& p = *static_cast<WaylandPainter*>(data);
        // Version 4 is the first with wl_surface.damage_buffer, which present() uses.
        if (std::strcmp(interface, wl_compositor_interface.name) == 0)
            p.compositor_ = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        else if (std::strcmp(interface, wl_shm_interface.name) == 0)
            p.shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
            p.wm_base_ = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    }
    static constexpr wl_registry_listener kRegistryListener{&global, [](void*, wl_registry*, std::uint32_t) {}};
    static constexpr xdg_wm_base_listener kWmListener{
        [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }};
    // The protocol sends this event after the toplevel's size, so once configured_ is set the
    // stored size is current.
    static void surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
        xdg_surface_ack_configure(surface, serial);
        static_cast<WaylandPainter*>(data)->configured_ = true;
    }
    // A size of 0 leaves the choice to the client; open() then maps a small picture to get a real
    // one.
    static void toplevel_configure(void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
        auto& p = *static_cast<WaylandPainter*>(data);
        p.configured_width_ = w;
        p.configured_height_ = h;
    }
    static constexpr xdg_surface_listener kSurfaceListener{&surface_configure};
    static constexpr xdg_toplevel_listener kToplevelListener{&toplevel_configure, [](void*, xdg_toplevel*) {}};
    static constexpr wl_buffer_listener kBufferListener{
        [](void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy = false; }};

    wl_display* display_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    xdg_wm_base* wm_base_ = nullptr;
    wl_surface* surface_ = nullptr;
    xdg_surface* xsurface_ = nullptr;
    xdg_toplevel* toplevel_ = nullptr;
    std::vector<std::optional<Instant>> shown_;
    bool configured_ = false;
    std::int32_t configured_width_ = 0, configured_height_ = 0;
    std::vector<std::uint32_t> canvas_;
    std::vector<std::uint32_t> textures_[2];
    std::vector<PaintBox> damage_;
    ShmBuffer buffers_[3];
};

}  // namespace

std::unique_ptr<LatencyPainter> make_wayland_painter(std::string scene, double seconds) {
    return std::make_unique<WaylandPainter>(std::move(scene), seconds);
}

}  // namespace veilcast::bench
