// Desktop capture on wlroots compositors (sway and its kin) through wlr-screencopy: the
// outputs as wl_output announces them (name, mode, refresh, transform) with their place in the
// layout from xdg-output, and copies
// of one output's frames into one shared-memory buffer, asked for with copy_with_damage.
//
// One copy is always asked for while the capture lives. The compositor answers it only when
// the output changed, with the changed rectangles; the answer waits in the socket until an
// acquire reads it, and only then is the buffer read (the compositor writes it only between
// a copy request and its answer, so the picture never tears). Each answer's rectangles are
// turned upright into the desktop image at once, and the composition converts only them. A
// still desktop gets no answer: acquires report Unchanged and the session repeats its last
// picture. The compositor draws the pointer into the copies (overlay_cursor): screencopy
// tells nothing about the pointer, so the headset gets no pointer of its own to draw.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/environment.hpp"
#include "core/format.hpp"
#include "core/platform_error.hpp"
#include "platform/linux/capture_backends.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "platform/linux/output_transform.hpp"
#include "platform/linux/unique_fd.hpp"
#include "video/capture.hpp"
#include "wlr-screencopy-unstable-v1-client.h"
#include "xdg-output-unstable-v1-client.h"

namespace veilcast {

namespace {

constexpr char kIndexNotFound[] = "monitor index not found";
constexpr std::uint32_t kScreencopyVersion = 3;
constexpr std::uint32_t kOutputVersion = 4;  // the output's name came with version 4
// The first copy of a fresh capture must come within this time.
constexpr auto kFirstFrameLimit = std::chrono::seconds(2);
// Failed copies in a row before the capture gives up (one may fail while an output changes).
constexpr int kMaxFailedCopies = 3;
// DPI values outside this range come from an output whose physical size is made up.
constexpr double kMinDpi = 48;
constexpr double kMaxDpi = 960;

struct DisplayDeleter {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

// One wl_output as the compositor describes it.
struct Output {
    wl_output* proxy = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::uint32_t global = 0;
    std::string name;
    std::string description;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t physical_width_mm = 0;
    OutputTransform transform = OutputTransform::Normal;
    std::int32_t mode_width = 0;
    std::int32_t mode_height = 0;
    std::int32_t refresh_mhz = 0;
    std::int32_t scale = 1;
    // The place and size in the layout (xdg-output), when the compositor tells them.
    std::optional<std::int32_t> logical_x, logical_y, logical_width, logical_height;
    bool described = false;  // the first done came
    bool changed = false;    // its mode or transform changed after that
    bool removed = false;

    ~Output() {
        if (xdg) zxdg_output_v1_destroy(xdg);
        if (proxy) wl_output_destroy(proxy);
    }
    std::uint32_t upright_width() const {
        return static_cast<std::uint32_t>((static_cast<unsigned>(transform) & 1u) ? mode_height : mode_width);
    }
    std::uint32_t upright_height() const {
        return static_cast<std::uint32_t>((static_cast<unsigned>(transform) & 1u) ? mode_width : mode_height);
    }
};

// The connection with the globals the capture uses.
class WaylandDisplay {
public:
    static Result<std::unique_ptr<WaylandDisplay>> connect();
    ~WaylandDisplay() {
        outputs_.clear();
        if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
        if (xdg_outputs_) zxdg_output_manager_v1_destroy(xdg_outputs_);
        if (shm_) wl_shm_destroy(shm_);
        if (registry_) wl_registry_destroy(registry_);
    }

    wl_display* display() const { return display_.get(); }
    const std::string& name() const { return name_; }
    wl_shm* shm() const { return shm_; }
    zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
    std::uint32_t screencopy_version() const { return screencopy_version_; }
    const std::vector<std::unique_ptr<Output>>& outputs() const { return outputs_; }

    // Sends what is queued, waits up to `timeout_ms` for the compositor (-1: without end) and
    // dispatches what came.
    Status dispatch(int timeout_ms);
    Status roundtrip() {
        if (wl_display_roundtrip(display()) < 0) return lost();
        return {};
    }
    Status lost() const { return make_error(format("the Wayland connection to {} was lost", name_)); }

private:
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
    static void global_remove(void* data, wl_registry* registry, std::uint32_t name);
    static const wl_registry_listener kRegistryListener;
    static const wl_output_listener kOutputListener;
    static const zxdg_output_v1_listener kXdgOutputListener;

    std::unique_ptr<wl_display, DisplayDeleter> display_;
    std::string name_;
    wl_registry* registry_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_screencopy_manager_v1* screencopy_ = nullptr;
    std::uint32_t screencopy_version_ = 0;
    zxdg_output_manager_v1* xdg_outputs_ = nullptr;
    std::vector<std::unique_ptr<Output>> outputs_;
};

const zxdg_output_v1_listener WaylandDisplay::kXdgOutputListener{
    [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
        auto& o = *static_cast<Output*>(data);
        o.logical_x = x;
        o.logical_y = y;
    },
    [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
        auto& o = *static_cast<Output*>(data);
        o.logical_width = width;
        o.logical_height = height;
    },
    [](void*, zxdg_output_v1*) {},
    [](void*, zxdg_output_v1*, const char*) {},
    [](void*, zxdg_output_v1*, const char*) {},
};

const wl_registry_listener WaylandDisplay::kRegistryListener{&WaylandDisplay::global, &WaylandDisplay::global_remove};

const wl_output_listener WaylandDisplay::kOutputListener{
    // geometry
    [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t physical_width, std::int32_t, std::int32_t,
       const char*, const char*, std::int32_t transform) {
        auto& o = *static_cast<Output*>(data);
        const auto t = static_cast<OutputTransform>(std::clamp(transform, 0, 7));
        if (o.described && t != o.transform) o.changed = true;
        o.x = x;
        o.y = y;
        o.physical_width_mm = physical_width;
        o.transform = t;
    },
    // mode
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t refresh) {
        auto& o = *static_cast<Output*>(data);
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        if (o.described && (width != o.mode_width || height != o.mode_height)) o.changed = true;
        o.mode_width = width;
        o.mode_height = height;
        o.refresh_mhz = refresh;
    },
    // done
    [](void* data, wl_output*) { static_cast<Output*>(data)->described = true; },
    // scale
    [](void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = factor; },
    // name
    [](void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name; },
    // description
    [](void* data, wl_output*, const char* text) { static_cast<Output*>(data)->description = text; },
};

void WaylandDisplay::global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                            std::uint32_t version) {
    auto& self = *static_cast<WaylandDisplay*>(data);
    const std::string_view iface(interface);
    if (iface == wl_shm_interface.name && !self.shm_) {
        self.shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (iface == zwlr_screencopy_manager_v1_interface.name && !self.screencopy_ && version >= 2) {
        self.screencopy_version_ = std::min(version, kScreencopyVersion);
        self.screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self.screencopy_version_));
    } else if (iface == zxdg_output_manager_v1_interface.name && !self.xdg_outputs_) {
        self.xdg_outputs_ = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    } else if (iface == wl_output_interface.name) {
        auto output = std::make_unique<Output>();
        output->global = name;
        output->name = format("wl_output-{}", name);  // until version 4 names it
        output->proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, kOutputVersion)));
        wl_output_add_listener(output->proxy, &kOutputListener, output.get());
        self.outputs_.push_back(std::move(output));
    }
}

void WaylandDisplay::global_remove(void* data, wl_registry*, std::uint32_t name) {
    for (auto& output : static_cast<WaylandDisplay*>(data)->outputs_) {
        if (output->global == name) output->removed = true;
    }
}

Result<std::unique_ptr<WaylandDisplay>> WaylandDisplay::connect() {
    auto self = std::make_unique<WaylandDisplay>();
    self->name_ = env_var("WAYLAND_DISPLAY").value_or("wayland-0");
    self->display_.reset(wl_display_connect(nullptr));
    if (!self->display_) {
        return make_error(errno_text(format("cannot connect to the Wayland display {}", self->name_), errno));
    }
    self->registry_ = wl_display_get_registry(self->display());
    wl_registry_add_listener(self->registry_, &kRegistryListener, self.get());
    // The globals, then each output's description.
    if (auto status = self->roundtrip(); !status) return std::move(status).take_error();
    if (self->xdg_outputs_) {
        for (auto& output : self->outputs_) {
            output->xdg = zxdg_output_manager_v1_get_xdg_output(self->xdg_outputs_, output->proxy);
            zxdg_output_v1_add_listener(output->xdg, &kXdgOutputListener, output.get());
        }
    }
    if (auto status = self->roundtrip(); !status) return std::move(status).take_error();
    return self;
}

Status WaylandDisplay::dispatch(int timeout_ms) {
    wl_display* d = display();
    while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) return lost();
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(d);
        return lost();
    }
    pollfd fd{wl_display_get_fd(d), POLLIN, 0};
    const int ready = poll(&fd, 1, timeout_ms);
    if (ready > 0) {
        if (wl_display_read_events(d) < 0) return lost();
    } else {
        wl_display_cancel_read(d);
        if (ready < 0 && errno != EINTR) return make_error(errno_text("waiting for the Wayland compositor", errno));
    }
    if (wl_display_dispatch_pending(d) < 0) return lost();
    return {};
}

std::string refresh_text(std::int32_t mhz) { return format("{}.{:03} Hz", mhz / 1000, mhz % 1000); }

const char* transform_text(OutputTransform t) {
    switch (t) {
        case OutputTransform::Normal: return "";
        case OutputTransform::Rotated90: return ", turned 90 degrees counter-clockwise";
        case OutputTransform::Rotated180: return ", turned 180 degrees";
        case OutputTransform::Rotated270: return ", turned 90 degrees clockwise";
        case OutputTransform::Flipped: return ", mirrored";
        case OutputTransform::Flipped90: return ", mirrored and turned 90 degrees counter-clockwise";
        case OutputTransform::Flipped180: return ", mirrored and turned 180 degrees";
        case OutputTransform::Flipped270: return ", mirrored and turned 90 degrees clockwise";
    }
    return "";
}

// The outputs that can be captured, in the compositor's order: described, with a mode.
std::vector<const Output*> usable_outputs(const WaylandDisplay& display) {
    std::vector<const Output*> usable;
    for (const auto& output : display.outputs()) {
        if (output->described && !output->removed && output->mode_width > 0 && output->mode_height > 0)
            usable.push_back(output.get());
    }
    return usable;
}

MonitorInfo monitor_info(const WaylandDisplay& display, const Output& output) {
    MonitorInfo info;
    info.name = output.name;
    // The place and size in the layout as xdg-output tells them; else the mode's size, turned
    // and shrunk by the scale factor, at the place wl_output gives (wlroots gives 0, 0).
    const std::int32_t scale = std::max(output.scale, 1);
    const std::int32_t x = output.logical_x.value_or(output.x);
    const std::int32_t y = output.logical_y.value_or(output.y);
    const std::int32_t w = output.logical_width.value_or(static_cast<std::int32_t>(output.upright_width()) / scale);
    const std::int32_t h = output.logical_height.value_or(static_cast<std::int32_t>(output.upright_height()) / scale);
    info.rect = DesktopRect{x, y, x + w, y + h};
    info.adapter = format("wlroots screencopy (Wayland display {}, {}{})", display.name(),
                          refresh_text(output.refresh_mhz), transform_text(output.transform));
    return info;
}

Result<std::unique_ptr<WaylandDisplay>> connect_for_screencopy() {
    auto display = WaylandDisplay::connect();
    if (!display) return std::move(display).take_error();
    if (!(*display)->screencopy())
        return make_error("the compositor offers no wlr-screencopy (zwlr_screencopy_manager_v1 version 2 or later)");
    if (!(*display)->shm()) return make_error("the compositor offers no wl_shm");
    return display;
}

// ---- The capture ------------------------------------------------------------------------------

class WlrCapture final : public DesktopCapture {
public:
    static Result<std::unique_ptr<DesktopCapture>> open(std::size_t index);

    ~WlrCapture() override {
        if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
        if (buffer_) wl_buffer_destroy(buffer_);
        if (pixels_) munmap(pixels_, buffer_bytes_);
        // The display (and its outputs) go after everything made on it.
    }

    const MonitorInfo& monitor() const override { return monitor_; }
    std::uint32_t desktop_width() const override { return geometry_.upright_width; }
    std::uint32_t desktop_height() const override { return geometry_.upright_height; }
    std::uint32_t stream_width() const override { return compositor_->stream_width(); }
    std::uint32_t stream_height() const override { return compositor_->stream_height(); }

    Result<CaptureOutcome> acquire_frame(std::uint32_t timeout_ms) override;
    Status set_stream_size(std::uint32_t width, std::uint32_t height) override {
        return compositor_->set_stream_size(width, height);
    }
    Status compose_frame() override;

    const PointerState& pointer() const override { return pointer_; }
    std::optional<std::uint32_t> monitor_dpi() const override { return dpi_; }
    Result<FrameTarget> frame_target(FrameFormat format) override {
        if (format != kCpuFrameFormat) return make_error("the wlroots capture composes YUV 4:2:0 in memory only");
        return compositor_->frame_target();
    }
    ID3D11Device* d3d11_device() const override { return nullptr; }

private:
    explicit WlrCapture(std::unique_ptr<WaylandDisplay> display) : display_(std::move(display)) {}

    Status start(std::size_t index);
    void request_frame();
    Status allocate_buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride);
    // Waits until the copy asked for came, up to the deadline (none: without end).
    Status wait_for_copy(std::optional<Instant> deadline);
    bool output_changed() const { return output_->changed || output_->removed; }

    // The frame's events.
    void on_buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride);
    void on_buffer_done();
    void on_flags(std::uint32_t flags) { y_invert_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0; }
    void on_damage(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);
    void on_ready();
    void on_failed();
    static const zwlr_screencopy_frame_v1_listener kFrameListener;

    std::unique_ptr<WaylandDisplay> display_;
    const Output* output_ = nullptr;
    MonitorInfo monitor_;
    std::optional<std::uint32_t> dpi_;
    OutputGeometry geometry_;

    // The shared-memory buffer the compositor copies into.
    wl_buffer* buffer_ = nullptr;
    std::uint8_t* pixels_ = nullptr;
    std::size_t buffer_bytes_ = 0;
    std::uint32_t buffer_format_ = 0;
    std::uint32_t buffer_width_ = 0;
    std::uint32_t buffer_height_ = 0;
    std::uint32_t buffer_stride_ = 0;

    // The copy asked for, and what its events said so far.
    zwlr_screencopy_frame_v1* frame_ = nullptr;
    bool offered_shm_ = false;
    bool y_invert_ = false;
    std::vector<ImageRect> frame_damage_;  // buffer pixels

    std::vector<std::uint8_t> image_;  // the desktop upright, B G R X
    std::vector<ImageRect> drawn_;     // upright rectangles changed since the last composition
    bool fresh_ = false;               // a copy came since the last acquire that reported one
    bool first_frame_ = true;
    bool mode_changed_ = false;  // for good: every acquire answers RestartRequired
    int failed_copies_ = 0;
    std::optional<Error> failure_;

    PointerState pointer_;  // never visible: the compositor draws the pointer into the copies
    std::unique_ptr<CpuCompositor> compositor_;
};

const zwlr_screencopy_frame_v1_listener WlrCapture::kFrameListener{
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
       std::uint32_t stride) { static_cast<WlrCapture*>(data)->on_buffer(format, width, height, stride); },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) { static_cast<WlrCapture*>(data)->on_flags(flags); },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
        static_cast<WlrCapture*>(data)->on_ready();
    },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<WlrCapture*>(data)->on_failed(); },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
        static_cast<WlrCapture*>(data)->on_damage(x, y, w, h);
    },
    // linux_dmabuf: this capture copies into shared memory only
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<WlrCapture*>(data)->on_buffer_done(); },
};

Result<std::unique_ptr<DesktopCapture>> WlrCapture::open(std::size_t index) {
    auto display = connect_for_screencopy();
    if (!display) return std::move(display).take_error();
    std::unique_ptr<WlrCapture> capture(new WlrCapture(std::move(*display)));
    if (auto status = capture->start(index); !status) return std::move(status).take_error();
    return std::unique_ptr<DesktopCapture>(std::move(capture));
}

Status WlrCapture::start(std::size_t index) {
    const std::vector<const Output*> outputs = usable_outputs(*display_);
    if (index >= outputs.size()) return make_error(kIndexNotFound);
    output_ = outputs[index];
    monitor_ = monitor_info(*display_, *output_);
    if (output_->physical_width_mm > 0) {
        const double dpi = output_->upright_width() * 25.4 / output_->physical_width_mm;
        if (dpi >= kMinDpi && dpi <= kMaxDpi) dpi_ = static_cast<std::uint32_t>(dpi + 0.5);
    }
    // The first copy is the whole output (copy_with_damage answers the first at once).
    request_frame();
    if (auto status = wait_for_copy(now() + kFirstFrameLimit); !status) return status;
    if (mode_changed_) return make_error(format("output {} changed while its capture opened", monitor_.name));
    if (first_frame_ && image_.empty()) return make_error(format("output {} sent no first frame", monitor_.name));
    auto compositor = CpuCompositor::create(geometry_.upright_width, geometry_.upright_height);
    if (!compositor) return std::move(compositor).take_error();
    compositor_ = std::move(*compositor);
    return {};
}

void WlrCapture::request_frame() {
    offered_shm_ = false;
    y_invert_ = false;
    frame_damage_.clear();
    // The pointer is drawn by the compositor: screencopy gives no pointer of its own.
    frame_ = zwlr_screencopy_manager_v1_capture_output(display_->screencopy(), 1, output_->proxy);
    zwlr_screencopy_frame_v1_add_listener(frame_, &kFrameListener, this);
}

Status WlrCapture::allocate_buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t stride) {
    buffer_bytes_ = std::size_t{stride} * height;
    UniqueFd fd(memfd_create("veilcast-screencopy", MFD_CLOEXEC));
    if (!fd) return make_error(errno_text("shared memory for the screen copy", errno));
    if (ftruncate(fd.get(), static_cast<off_t>(buffer_bytes_)) != 0)
        return make_error(errno_text("shared memory for the screen copy", errno));
    void* map = mmap(nullptr, buffer_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return make_error(errno_text("shared memory for the screen copy", errno));
    pixels_ = static_cast<std::uint8_t*>(map);
    wl_shm_pool* pool = wl_shm_create_pool(display_->shm(), fd.get(), static_cast<std::int32_t>(buffer_bytes_));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                        static_cast<std::int32_t>(stride), format);
    wl_shm_pool_destroy(pool);
    buffer_format_ = format;
    buffer_width_ = width;
    buffer_height_ = height;
    buffer_stride_ = stride;
    return {};
}

void WlrCapture::on_buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    // The pixels are read as B G R X: XRGB8888 or ARGB8888 in little-endian memory.
    if (format != WL_SHM_FORMAT_XRGB8888 && format != WL_SHM_FORMAT_ARGB8888) return;
    if (buffer_) {
        // A new size (or stride) is a new mode, which a running capture does not follow.
        if (width != buffer_width_ || height != buffer_height_ || stride != buffer_stride_ ||
            (format != buffer_format_ && offered_shm_)) {
            mode_changed_ = true;
            return;
        }
        if (format != buffer_format_ && !offered_shm_) return;  // the one in use is offered too
    } else if (width == 0 || height == 0 || stride < width * 4) {
        failure_ = make_error(
            veilcast::format("output {} offers a {}x{} buffer with stride {}", monitor_.name, width, height, stride));
        return;
    } else if (auto status = allocate_buffer(format, width, height, stride); !status) {
        failure_ = std::move(status).take_error();
        return;
    }
    offered_shm_ = true;
    // Before version 3 the buffer event is the only one: the copy follows it.
    if (display_->screencopy_version() < 3) on_buffer_done();
}

void WlrCapture::on_buffer_done() {
    if (!frame_ || mode_changed_ || failure_) return;
    if (!offered_shm_) {
        failure_ = make_error(format("output {} offers no 32-bit XRGB shared-memory buffer", monitor_.name));
        return;
    }
    zwlr_screencopy_frame_v1_copy_with_damage(frame_, buffer_);
}

void WlrCapture::on_damage(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    frame_damage_.push_back(ImageRect{x, y, x + w, y + h});
}

void WlrCapture::on_ready() {
    zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
    failed_copies_ = 0;
    const OutputGeometry geometry = output_geometry(output_->transform, y_invert_, buffer_width_, buffer_height_);
    if (image_.empty()) {
        geometry_ = geometry;
        image_.resize(std::size_t{geometry_.upright_width} * geometry_.upright_height * 4);
        frame_damage_.assign(1, ImageRect{0, 0, buffer_width_, buffer_height_});
    } else if (geometry.upright_width != geometry_.upright_width ||
               geometry.upright_height != geometry_.upright_height) {
        mode_changed_ = true;
        return;
    } else {
        geometry_ = geometry;  // y_invert may come per frame
    }
    if (frame_damage_.empty()) frame_damage_.assign(1, ImageRect{0, 0, buffer_width_, buffer_height_});
    const std::size_t upright_stride = std::size_t{geometry_.upright_width} * 4;
    for (const ImageRect& damage : frame_damage_) {
        const ImageRect rect = upright_rect(geometry_, damage);
        if (rect.left >= rect.right || rect.top >= rect.bottom) continue;
        copy_upright(geometry_, pixels_, buffer_stride_, image_.data(), upright_stride, rect);
        drawn_.push_back(rect);
    }
    // Many pieces between two compositions (frames skipped): their extents.
    constexpr std::size_t kMaxParts = 64;
    if (drawn_.size() > kMaxParts) {
        ImageRect all = drawn_.front();
        for (const ImageRect& r : drawn_) {
            all = ImageRect{std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right),
                            std::max(all.bottom, r.bottom)};
        }
        drawn_.assign(1, all);
    }
    fresh_ = true;
    // The next copy is asked for at once; the compositor answers it at the next change.
    request_frame();
}

void WlrCapture::on_failed() {
    zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
    if (++failed_copies_ >= kMaxFailedCopies) {
        failure_ =
            make_error(format("the compositor failed {} copies of output {} in a row", failed_copies_, monitor_.name));
        return;
    }
    request_frame();
}

Status WlrCapture::wait_for_copy(std::optional<Instant> deadline) {
    for (;;) {
        if (failure_) return make_error(failure_->message);
        if (output_changed()) mode_changed_ = true;
        if (fresh_ || mode_changed_) return {};
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now()).count();
            if (left <= 0) return {};
            wait_ms = static_cast<int>((left + 999) / 1000);
        }
        if (auto status = display_->dispatch(wait_ms); !status) return status;
    }
}

Result<CaptureOutcome> WlrCapture::acquire_frame(std::uint32_t timeout_ms) {
    if (mode_changed_) return CaptureOutcome::RestartRequired;
    if (first_frame_) {
        // The copy taken at opening.
        first_frame_ = false;
        fresh_ = false;
        return CaptureOutcome::Changed;
    }
    // Streaming and idle waits alike return at the first copy: the compositor answers only
    // changes, so an idle wait costs no more than sleeping.
    if (auto status = wait_for_copy(now() + std::chrono::milliseconds(timeout_ms)); !status)
        return std::move(status).take_error();
    if (mode_changed_) return CaptureOutcome::RestartRequired;
    if (!fresh_) return CaptureOutcome::Unchanged;
    fresh_ = false;
    return CaptureOutcome::Changed;
}

Status WlrCapture::compose_frame() {
    const DesktopPixels pixels{image_.data(), geometry_.upright_width, geometry_.upright_height,
                               std::size_t{geometry_.upright_width} * 4};
    const PointerOverlay none{};
    const Status composed = compositor_->compose_changed(pixels, none, drawn_);
    if (!composed) return composed;
    drawn_.clear();
    return {};
}

}  // namespace

Result<std::vector<MonitorInfo>> list_wlr_outputs() {
    auto display = connect_for_screencopy();
    if (!display) return std::move(display).take_error();
    std::vector<MonitorInfo> monitors;
    for (const Output* output : usable_outputs(**display)) monitors.push_back(monitor_info(**display, *output));
    return monitors;
}

Result<std::unique_ptr<DesktopCapture>> open_wlr_capture(std::size_t index) { return WlrCapture::open(index); }

}  // namespace veilcast
