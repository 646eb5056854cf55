// Desktop capture over X11 through xcb: the RandR monitors, MIT-SHM grabs of one monitor's
// rectangle, DAMAGE to learn when other clients drew there, XFIXES for the pointer shape, the
// X Input extension's raw motion to learn when the pointer moved, and the CPU compositor for
// the picture the encoder reads.
//
// An acquire waits as the capture interface says: a streaming time-out returns as soon as
// something changed, with the new image grabbed; an idle one sleeps the whole time-out, then
// reports whether anything changed without grabbing.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/environment.hpp"
#include "core/format.hpp"
#include "core/platform_error.hpp"
#include "platform/linux/capture_backends.hpp"
#include "platform/linux/xcb_handles.hpp"
#include "video/capture.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "video/stream_rules.hpp"

namespace veilcast {

namespace {

constexpr char kIndexNotFound[] = "monitor index not found";

// XFIXES reports shape changes but not motion. Where the server sends raw motion events, the
// pointer is asked for after each one, and otherwise this often (a warped pointer makes no
// motion event); without them it is looked at this often while a streaming acquire waits (an
// idle one looks once, at its end).
constexpr auto kPointerLookWithMotionEvents = std::chrono::milliseconds(50);
constexpr int kPointerLookMs = 4;

// The server tells of mode changes, but not of monitors redefined without one: the monitor's
// rectangle is also looked at this often.
constexpr auto kLayoutLook = std::chrono::milliseconds(500);

// DPI values outside this range come from a screen whose physical size is made up.
constexpr double kMinDpi = 48;
constexpr double kMaxDpi = 960;

using xcb::Connection;
using xcb::Reply;

std::string x_error_text(std::string_view what, xcb_generic_error_t* error) {
    Reply<xcb_generic_error_t> owned(error);
    if (!error) return format("{}: the X connection was lost", what);
    return format("{}: X error {} (request {}.{})", what, error->error_code, error->major_code, error->minor_code);
}

struct XDisplay {
    Connection connection;
    xcb_screen_t* screen = nullptr;
    int screen_number = 0;
    std::string name;
};

Result<XDisplay> open_display() {
    XDisplay display;
    display.name = env_var("DISPLAY").value_or("");
    display.connection.reset(xcb_connect(nullptr, &display.screen_number));
    if (xcb_connection_has_error(display.connection.get())) {
        if (display.name.empty()) return make_error("cannot open the X display: DISPLAY is not set");
        return make_error(format("cannot open the X display {}", display.name));
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(display.connection.get()));
    for (int i = 0; i < display.screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem <= 0)
        return make_error(format("the X display {} has no screen {}", display.name, display.screen_number));
    display.screen = roots.data;
    return display;
}

Status require_extension(xcb_connection_t* c, xcb_extension_t* extension, const char* name) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    if (!data || !data->present) return make_error(format("the X server has no {} extension", name));
    return {};
}

Status require_randr(xcb_connection_t* c) {
    if (auto status = require_extension(c, &xcb_randr_id, "RANDR"); !status) return status;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error));
    if (!version) return make_error(x_error_text("RANDR version", error));
    // Monitors arrived with RandR 1.5.
    if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
        return make_error(format("the X server's RANDR {}.{} has no monitors (1.5 needed)", version->major_version,
                                 version->minor_version));
    }
    return {};
}

std::string adapter_text(const XDisplay& display) {
    const xcb_setup_t* setup = xcb_get_setup(display.connection.get());
    const std::string vendor(xcb_setup_vendor(setup), static_cast<std::size_t>(xcb_setup_vendor_length(setup)));
    return format("{} (X display {}, screen {})", vendor, display.name, display.screen_number);
}

Result<Reply<xcb_randr_get_monitors_reply_t>> get_monitors(const XDisplay& display) {
    xcb_connection_t* c = display.connection.get();
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, display.screen->root, 1), &error));
    if (!reply) return make_error(x_error_text("RANDR monitors", error));
    return reply;
}

DesktopRect rect_of(const xcb_randr_monitor_info_t& m) { return DesktopRect{m.x, m.y, m.x + m.width, m.y + m.height}; }

// The active RandR monitors in the server's order, with the atoms that name them.
Result<std::vector<MonitorInfo>> query_monitors(const XDisplay& display, std::vector<xcb_atom_t>* atoms = nullptr) {
    xcb_connection_t* c = display.connection.get();
    auto reply = get_monitors(display);
    if (!reply) return std::move(reply).take_error();

    const std::string adapter = adapter_text(display);
    std::vector<MonitorInfo> monitors;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        MonitorInfo info;
        info.adapter = adapter;
        info.rect = rect_of(m);
        monitors.push_back(std::move(info));
        names.push_back(xcb_get_atom_name(c, m.name));
        if (atoms) atoms->push_back(m.name);
    }
    xcb_generic_error_t* error = nullptr;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], &error));
        if (!name) return make_error(x_error_text("RANDR monitor name", error));
        monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    return monitors;
}

// The grabs are copied as they come: 32 bits per pixel, bytes B G R X.
Status require_bgrx(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    bool format_ok = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            format_ok = it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
        }
    }
    bool visual_ok = false;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual) continue;
            visual_ok = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
                        v.data->green_mask == 0x00FF00 && v.data->blue_mask == 0x0000FF;
        }
    }
    if (!format_ok || !visual_ok || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return make_error(format("the X screen's pixels are not 32-bit B G R X (depth {})", screen->root_depth));
    }
    return {};
}

// XFIXES hands out premultiplied A R G B; the pointer shape is straight B G R A.
void store_straight_bgra(std::uint8_t* out, std::uint32_t argb) {
    const std::uint32_t a = argb >> 24;
    std::uint32_t r = (argb >> 16) & 0xFF;
    std::uint32_t g = (argb >> 8) & 0xFF;
    std::uint32_t b = argb & 0xFF;
    if (a == 0) {
        r = g = b = 0;
    } else if (a < 255) {
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
    }
    out[0] = static_cast<std::uint8_t>(b);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(r);
    out[3] = static_cast<std::uint8_t>(a);
}

class X11Capture final : public DesktopCapture {
public:
    static Result<std::unique_ptr<DesktopCapture>> open(std::size_t index);

    ~X11Capture() override {
        // The server lets go of the segment with the connection; then it can be unmapped.
        display_.connection.reset();
        if (pixels_) shmdt(pixels_);
    }

    const MonitorInfo& monitor() const override { return monitor_; }
    std::uint32_t desktop_width() const override { return width_; }
    std::uint32_t desktop_height() const override { return height_; }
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
        if (format != kCpuFrameFormat) return make_error("the X11 capture composes YUV 4:2:0 in memory only");
        return compositor_->frame_target();
    }
    ID3D11Device* d3d11_device() const override { return nullptr; }

private:
    X11Capture(XDisplay display, MonitorInfo monitor, xcb_atom_t monitor_atom)
        : display_(std::move(display)),
          monitor_(std::move(monitor)),
          monitor_atom_(monitor_atom),
          width_(static_cast<std::uint32_t>(monitor_.rect.right - monitor_.rect.left)),
          height_(static_cast<std::uint32_t>(monitor_.rect.bottom - monitor_.rect.top)) {}

    xcb_connection_t* c() const { return display_.connection.get(); }
    xcb_window_t root() const { return display_.screen->root; }

    Status start();
    Status attach_segment();
    Status watch_events();
    void watch_pointer_motion();
    Result<CaptureOutcome> acquire_idle(std::uint32_t timeout_ms);
    Result<bool> look();
    Status drain_events();
    void handle_event(const xcb_generic_event_t& event);
    Status check_layout();
    bool read_cursor_image();
    bool read_pointer_position();
    bool place_pointer();
    void note_drawing(const xcb_rectangle_t& root_rect);
    Status grab();
    void compute_dpi();

    XDisplay display_;
    MonitorInfo monitor_;
    xcb_atom_t monitor_atom_ = 0;  // the monitor's name, as the server knows it
    Instant next_layout_look_{};
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::optional<std::uint32_t> dpi_;

    std::uint8_t* pixels_ = nullptr;  // the shared segment the server grabs into
    xcb_shm_seg_t segment_ = 0;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t damage_event_ = 0;
    std::uint8_t xfixes_event_ = 0;
    std::uint8_t randr_event_ = 0;
    std::optional<std::uint8_t> input_opcode_;  // raw motion events come (X Input 2)
    bool pointer_moved_ = false;                // one came since the last pointer look
    Instant next_pointer_look_{};
    xcb_xfixes_region_t monitor_region_ = 0;  // the monitor's rectangle
    xcb_xfixes_region_t drawn_region_ = 0;    // scratch: what was drawn there since the last look
    bool whole_screen_ = false;               // the monitor is the whole root window

    bool first_frame_ = true;
    bool damaged_ = false;  // something was drawn inside the monitor since the last grab
    // The rows drawn since the last grab, and the rectangles drawn since the last composition
    // (monitor pixels): a grab takes only those rows, a composition converts only those parts.
    std::uint32_t grab_top_ = 0;
    std::uint32_t grab_bottom_ = 0;
    std::vector<ImageRect> drawn_;
    bool unreported_ = false;   // ... since the last acquire that reported a change
    bool damage_seen_ = false;  // the server's damage region is no longer empty
    bool cursor_changed_ = false;
    bool layout_changed_ = false;
    bool mode_changed_ = false;  // for good: every acquire answers RestartRequired

    PointerState pointer_;
    std::int32_t pointer_root_x_ = 0;
    std::int32_t pointer_root_y_ = 0;
    bool pointer_on_monitor_ = false;
    bool shape_changed_ = false;  // consumed by the composition while it draws the pointer
    std::optional<PointerImage> pointer_image_;
    // The pointer as the last composition drew it; any difference composes the whole picture.
    struct ComposedPointer {
        std::int32_t x, y;
        bool visible, draw;
        std::uint32_t serial;
        bool operator==(const ComposedPointer&) const = default;
    };
    std::optional<ComposedPointer> composed_pointer_;

    std::unique_ptr<CpuCompositor> compositor_;
};

Result<std::unique_ptr<DesktopCapture>> X11Capture::open(std::size_t index) {
    auto display = open_display();
    if (!display) return std::move(display).take_error();
    if (auto status = require_randr(display->connection.get()); !status) return std::move(status).take_error();
    std::vector<xcb_atom_t> atoms;
    auto monitors = query_monitors(*display, &atoms);
    if (!monitors) return std::move(monitors).take_error();
    if (index >= monitors->size()) return make_error(kIndexNotFound);
    MonitorInfo monitor = (*monitors)[index];
    std::unique_ptr<X11Capture> capture(new X11Capture(std::move(*display), std::move(monitor), atoms[index]));
    if (auto status = capture->start(); !status) return std::move(status).take_error();
    return std::unique_ptr<DesktopCapture>(std::move(capture));
}

Status X11Capture::start() {
    const DesktopRect& r = monitor_.rect;
    if (r.left < 0 || r.top < 0 || width_ == 0 || height_ == 0 || r.right > display_.screen->width_in_pixels ||
        r.bottom > display_.screen->height_in_pixels) {
        return make_error(format("monitor {} ({}x{} at {},{}) lies outside the X screen", monitor_.name, width_,
                                 height_, r.left, r.top));
    }
    if (auto status = require_bgrx(xcb_get_setup(c()), display_.screen); !status) return status;
    whole_screen_ = r == DesktopRect{0, 0, display_.screen->width_in_pixels, display_.screen->height_in_pixels};
    if (auto status = attach_segment(); !status) return status;
    if (auto status = watch_events(); !status) return status;
    // Events are selected before the first grab, so nothing drawn after it goes unseen.
    read_cursor_image();
    read_pointer_position();
    if (auto status = grab(); !status) return status;
    auto compositor = CpuCompositor::create(width_, height_);
    if (!compositor) return std::move(compositor).take_error();
    compositor_ = std::move(*compositor);
    compute_dpi();
    next_layout_look_ = now() + kLayoutLook;
    return {};
}

Status X11Capture::attach_segment() {
    if (auto status = require_extension(c(), &xcb_shm_id, "MIT-SHM"); !status) return status;
    const std::size_t size = static_cast<std::size_t>(width_) * height_ * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return make_error(errno_text("shared memory for the desktop image", errno));
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        const int code = errno;
        shmctl(id, IPC_RMID, nullptr);
        return make_error(errno_text("shared memory for the desktop image", code));
    }
    pixels_ = static_cast<std::uint8_t*>(address);
    segment_ = xcb_generate_id(c());
    xcb_generic_error_t* error =
        xcb_request_check(c(), xcb_shm_attach_checked(c(), segment_, static_cast<std::uint32_t>(id), 0));
    // Once both sides are attached (or the server refused), the segment goes away with its last
    // user.
    shmctl(id, IPC_RMID, nullptr);
    if (error) return make_error(x_error_text("MIT-SHM attach", error));
    return {};
}

Status X11Capture::watch_events() {
    if (auto status = require_extension(c(), &xcb_damage_id, "DAMAGE"); !status) return status;
    if (auto status = require_extension(c(), &xcb_xfixes_id, "XFIXES"); !status) return status;
    xcb_generic_error_t* error = nullptr;
    // Both extensions refuse their requests until the client has announced its version.
    Reply<xcb_damage_query_version_reply_t> damage_version(
        xcb_damage_query_version_reply(c(), xcb_damage_query_version(c(), 1, 1), &error));
    if (!damage_version) return make_error(x_error_text("DAMAGE version", error));
    Reply<xcb_xfixes_query_version_reply_t> xfixes_version(
        xcb_xfixes_query_version_reply(c(), xcb_xfixes_query_version(c(), 4, 0), &error));
    if (!xfixes_version) return make_error(x_error_text("XFIXES version", error));

    damage_event_ = xcb_get_extension_data(c(), &xcb_damage_id)->first_event;
    xfixes_event_ = xcb_get_extension_data(c(), &xcb_xfixes_id)->first_event;
    randr_event_ = xcb_get_extension_data(c(), &xcb_randr_id)->first_event;

    // Told once until the damage is taken, where raw rectangles come one per drawing request
    // (an animated window makes ~150 000 a second). Whether the drawing touched this monitor is
    // then asked of the damaged region itself.
    damage_ = xcb_generate_id(c());
    if ((error = xcb_request_check(
             c(), xcb_damage_create_checked(c(), damage_, root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)))) {
        return make_error(x_error_text("DAMAGE on the root window", error));
    }
    const xcb_rectangle_t monitor{static_cast<std::int16_t>(monitor_.rect.left),
                                  static_cast<std::int16_t>(monitor_.rect.top), static_cast<std::uint16_t>(width_),
                                  static_cast<std::uint16_t>(height_)};
    monitor_region_ = xcb_generate_id(c());
    drawn_region_ = xcb_generate_id(c());
    if ((error = xcb_request_check(c(), xcb_xfixes_create_region_checked(c(), monitor_region_, 1, &monitor))) ||
        (error = xcb_request_check(c(), xcb_xfixes_create_region_checked(c(), drawn_region_, 0, nullptr)))) {
        return make_error(x_error_text("XFIXES regions", error));
    }
    if ((error = xcb_request_check(
             c(), xcb_xfixes_select_cursor_input_checked(c(), root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR)))) {
        return make_error(x_error_text("XFIXES cursor events", error));
    }
    const std::uint16_t randr_mask = XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                     XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE;
    if ((error = xcb_request_check(c(), xcb_randr_select_input_checked(c(), root(), randr_mask)))) {
        return make_error(x_error_text("RANDR events", error));
    }
    watch_pointer_motion();
    return {};
}

// Raw motion of every pointer device, sent to the root window whatever window the pointer is
// over; a server without X Input 2 leaves the capture to look at the pointer every few ms.
void X11Capture::watch_pointer_motion() {
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(c(), &xcb_input_id);
    if (!input || !input->present) return;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c(), xcb_input_xi_query_version(c(), 2, 0), &error));
    std::free(error);
    if (!version || version->major_version < 2) return;
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    if ((error = xcb_request_check(c(), xcb_input_xi_select_events_checked(c(), root(), 1, &mask.head)))) {
        std::free(error);
        return;
    }
    input_opcode_ = input->major_opcode;
}

void X11Capture::compute_dpi() {
    const xcb_screen_t& s = *display_.screen;
    if (s.width_in_millimeters == 0) return;
    const double dpi = s.width_in_pixels * 25.4 / s.width_in_millimeters;
    if (dpi < kMinDpi || dpi > kMaxDpi) return;
    dpi_ = static_cast<std::uint32_t>(dpi + 0.5);
}

Status X11Capture::drain_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c())) {
        handle_event(*event);
        std::free(event);
    }
    if (xcb_connection_has_error(c())) return make_error(format("the X connection to {} was lost", display_.name));
    if (damage_seen_) {
        // Taken before any grab, so whatever is drawn after the image was taken is told anew;
        // a round trip for the rectangles drawn on this monitor.
        damage_seen_ = false;
        xcb_damage_subtract(c(), damage_, XCB_NONE, drawn_region_);
        if (!whole_screen_) xcb_xfixes_intersect_region(c(), drawn_region_, monitor_region_, drawn_region_);
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_xfixes_fetch_region_reply_t> drawn(
            xcb_xfixes_fetch_region_reply(c(), xcb_xfixes_fetch_region(c(), drawn_region_), &error));
        if (!drawn) return make_error(x_error_text("damaged region", error));
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(drawn.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(drawn.get());
        // Beyond a few dozen pieces their extents do as well.
        constexpr int kMaxPieces = 32;
        if (count > kMaxPieces) {
            note_drawing(drawn->extents);
        } else {
            for (int i = 0; i < count; ++i) note_drawing(rects[i]);
        }
    }
    return {};
}

void X11Capture::note_drawing(const xcb_rectangle_t& root_rect) {
    const DesktopRect& m = monitor_.rect;
    const std::int32_t left = std::max<std::int32_t>(root_rect.x - m.left, 0);
    const std::int32_t top = std::max<std::int32_t>(root_rect.y - m.top, 0);
    const std::int32_t right =
        std::min<std::int32_t>(root_rect.x + root_rect.width - m.left, static_cast<std::int32_t>(width_));
    const std::int32_t bottom =
        std::min<std::int32_t>(root_rect.y + root_rect.height - m.top, static_cast<std::int32_t>(height_));
    if (left >= right || top >= bottom) return;
    const ImageRect rect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                         static_cast<std::uint32_t>(right), static_cast<std::uint32_t>(bottom)};
    if (!damaged_) {
        grab_top_ = rect.top;
        grab_bottom_ = rect.bottom;
    } else {
        grab_top_ = std::min(grab_top_, rect.top);
        grab_bottom_ = std::max(grab_bottom_, rect.bottom);
    }
    // Many pieces between two compositions (frames skipped): their extents.
    constexpr std::size_t kMaxParts = 64;
    if (drawn_.size() >= kMaxParts) {
        ImageRect all = rect;
        for (const ImageRect& r : drawn_) {
            all = ImageRect{std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right),
                            std::max(all.bottom, r.bottom)};
        }
        drawn_.assign(1, all);
    } else {
        drawn_.push_back(rect);
    }
    damaged_ = true;
    unreported_ = true;
}

void X11Capture::handle_event(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7F;
    if (type == 0) return;  // an error of a request whose answer nobody waits for
    if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
        damage_seen_ = true;
    } else if (type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
        cursor_changed_ = true;
    } else if (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_event_ + XCB_RANDR_NOTIFY) {
        layout_changed_ = true;
    } else if (type == XCB_GE_GENERIC && input_opcode_ &&
               reinterpret_cast<const xcb_ge_generic_event_t&>(event).extension == *input_opcode_) {
        pointer_moved_ = true;
    }
}

// After a RandR event, and every little while: the capture goes on only while its monitor
// keeps its rectangle and stays inside the screen.
Status X11Capture::check_layout() {
    layout_changed_ = false;
    next_layout_look_ = now() + kLayoutLook;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), root()), &error));
    if (!geometry) return make_error(x_error_text("root window size", error));
    auto monitors = get_monitors(display_);
    if (!monitors) return std::move(monitors).take_error();
    bool same = false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        if (it.data->name == monitor_atom_ && rect_of(*it.data) == monitor_.rect) same = true;
    }
    if (!same || monitor_.rect.right > geometry->width || monitor_.rect.bottom > geometry->height) {
        mode_changed_ = true;
        return {};
    }
    whole_screen_ = monitor_.rect == DesktopRect{0, 0, geometry->width, geometry->height};
    return {};
}

// The current cursor image; false when there is no new shape. The server refuses the image of
// a cursor whose client has left: the last shape stays until the next change.
bool X11Capture::read_cursor_image() {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c(), xcb_xfixes_get_cursor_image(c()), &error));
    std::free(error);
    if (!reply) return false;
    const std::uint32_t w = reply->width;
    const std::uint32_t h = reply->height;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
    if (w == 0 || h == 0 || count < static_cast<std::size_t>(w) * h) return false;

    Bytes shape(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
        store_straight_bgra(shape.data() + i * 4, argb[i]);
    const PointerShapeInfo info{
        static_cast<std::uint32_t>(PointerShapeType::Color), w, h, w * 4, reply->xhot, reply->yhot};
    const PointerShapeInfo& old = pointer_.shape_info;
    if (pointer_.shape_serial != 0 && old.width == w && old.height == h && old.hot_x == info.hot_x &&
        old.hot_y == info.hot_y && pointer_.shape == shape) {
        return false;
    }
    pointer_.shape = std::move(shape);
    pointer_.shape_info = info;
    pointer_.shape_serial = next_shape_serial(pointer_.shape_serial);
    shape_changed_ = true;
    place_pointer();
    return true;
}

bool X11Capture::read_pointer_position() {
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root()), nullptr));
    if (!reply) return false;
    pointer_root_x_ = reply->root_x;
    pointer_root_y_ = reply->root_y;
    const DesktopRect& r = monitor_.rect;
    pointer_on_monitor_ = reply->same_screen && pointer_root_x_ >= r.left && pointer_root_x_ < r.right &&
                          pointer_root_y_ >= r.top && pointer_root_y_ < r.bottom;
    return place_pointer();
}

// The shape's top-left corner relative to the monitor; true when the change can show in the
// picture (a pointer moving about another monitor cannot).
bool X11Capture::place_pointer() {
    const std::int32_t x = pointer_root_x_ - monitor_.rect.left - pointer_.shape_info.hot_x;
    const std::int32_t y = pointer_root_y_ - monitor_.rect.top - pointer_.shape_info.hot_y;
    if (x == pointer_.x && y == pointer_.y && pointer_on_monitor_ == pointer_.visible) return false;
    const bool shows = pointer_on_monitor_ || pointer_.visible;
    pointer_.x = x;
    pointer_.y = y;
    pointer_.visible = pointer_on_monitor_;
    return shows;
}

// The whole monitor the first time, then the rows drawn since the last grab (whole rows, so
// that they land at their place in the image; the other rows did not change).
Status X11Capture::grab() {
    const DesktopRect& r = monitor_.rect;
    std::uint32_t top = 0;
    std::uint32_t rows = height_;
    if (!first_frame_ && damaged_) {
        top = grab_top_;
        rows = grab_bottom_ - grab_top_;
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(c(),
                                xcb_shm_get_image(c(), root(), static_cast<std::int16_t>(r.left),
                                                  static_cast<std::int16_t>(r.top + static_cast<std::int32_t>(top)),
                                                  static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(rows),
                                                  ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, top * width_ * 4),
                                &error));
    if (!reply) return make_error(x_error_text("desktop image", error));
    damaged_ = false;
    unreported_ = false;
    return {};
}

// What the server told since the last look: drawing, a new cursor, a new layout; and where the
// pointer is now. True when the pointer changed in a way the picture can show.
Result<bool> X11Capture::look() {
    if (auto status = drain_events(); !status) return std::move(status).take_error();
    if (layout_changed_ || now() >= next_layout_look_) {
        if (auto status = check_layout(); !status) return std::move(status).take_error();
    }
    bool pointer_update = false;
    if (cursor_changed_) {
        cursor_changed_ = false;
        if (read_cursor_image() && pointer_.visible) pointer_update = true;
    }
    const Instant at = now();
    if (!input_opcode_ || pointer_moved_ || at >= next_pointer_look_) {
        pointer_moved_ = false;
        next_pointer_look_ = at + kPointerLookWithMotionEvents;
        if (read_pointer_position()) pointer_update = true;
    }
    return pointer_update;
}

// Nobody waits for the picture: one wake-up and one pointer look per time-out, no grab.
Result<CaptureOutcome> X11Capture::acquire_idle(std::uint32_t timeout_ms) {
    if (!first_frame_) {
        xcb_flush(c());
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    }
    auto pointer_update = look();
    if (!pointer_update) return std::move(pointer_update).take_error();
    if (mode_changed_) return CaptureOutcome::RestartRequired;
    // A pointer that the headset draws itself does not need a new picture.
    const bool changed = first_frame_ || unreported_ || (*pointer_update && draw_pointer());
    first_frame_ = false;
    unreported_ = false;  // damaged_ stays: the grab is still owed
    return changed ? CaptureOutcome::Changed : CaptureOutcome::Unchanged;
}

Result<CaptureOutcome> X11Capture::acquire_frame(std::uint32_t timeout_ms) {
    if (mode_changed_) return CaptureOutcome::RestartRequired;
    if (timeout_ms > kMaxAcquireTimeoutMs) return acquire_idle(timeout_ms);
    const Instant deadline = now() + std::chrono::milliseconds(timeout_ms);
    bool pointer_update = false;
    for (;;) {
        auto looked = look();
        if (!looked) return std::move(looked).take_error();
        if (mode_changed_) return CaptureOutcome::RestartRequired;
        if (*looked) pointer_update = true;
        // Also the grab that idle acquires left owed, reported again: they encoded nothing.
        if (damaged_ || first_frame_) {
            if (auto status = grab(); !status) return std::move(status).take_error();
            first_frame_ = false;
            return CaptureOutcome::Changed;
        }
        // A pointer that the headset draws itself does not need a new picture.
        if (pointer_update && draw_pointer()) return CaptureOutcome::Changed;

        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now()).count();
        if (left <= 0) return CaptureOutcome::Unchanged;
        // With motion events the server wakes the wait itself; an event that xcb read while
        // waiting for a reply is already queued and would not wake it.
        if (xcb_generic_event_t* queued = xcb_poll_for_queued_event(c())) {
            handle_event(*queued);
            std::free(queued);
            continue;
        }
        const long long left_ms = (left + 999) / 1000;
        const int wait_ms = static_cast<int>(input_opcode_ ? left_ms : std::min<long long>(kPointerLookMs, left_ms));
        xcb_flush(c());
        pollfd fd{xcb_get_file_descriptor(c()), POLLIN, 0};
        if (poll(&fd, 1, wait_ms) < 0 && errno != EINTR) {
            return make_error(errno_text("waiting for the X server", errno));
        }
    }
}

Status X11Capture::compose_frame() {
    // Only an idle acquire leaves a grab owed (a streaming one returns with none).
    if (damaged_) {
        if (auto status = grab(); !status) return status;
    }
    if (draw_pointer() && shape_changed_) {
        shape_changed_ = false;
        pointer_image_ = convert_pointer_shape(pointer_.shape, pointer_.shape_info);
    }
    const PointerOverlay overlay{pointer_image_ ? &*pointer_image_ : nullptr, pointer_.x, pointer_.y, pointer_.visible,
                                 draw_pointer()};
    const DesktopPixels pixels{pixels_, width_, height_, static_cast<std::size_t>(width_) * 4};
    // Where only drawing changed the picture, only the drawn parts are converted; a pointer
    // that moved, changed or came or went makes a whole picture.
    const bool shown = pointer_.visible && draw_pointer() && pointer_image_;
    const ComposedPointer drawn_pointer =
        shown ? ComposedPointer{pointer_.x, pointer_.y, true, true, pointer_.shape_serial}
              : ComposedPointer{0, 0, false, false, 0};
    const bool whole = composed_pointer_ != drawn_pointer;
    const Status composed =
        whole ? compositor_->compose(pixels, overlay) : compositor_->compose_changed(pixels, overlay, drawn_);
    if (!composed) return composed;
    drawn_.clear();
    composed_pointer_ = drawn_pointer;
    return {};
}

}  // namespace

Result<std::vector<MonitorInfo>> list_x11_monitors() {
    auto display = open_display();
    if (!display) return std::move(display).take_error();
    if (auto status = require_randr(display->connection.get()); !status) return std::move(status).take_error();
    return query_monitors(*display);
}

Result<std::unique_ptr<DesktopCapture>> open_x11_capture(std::size_t index) { return X11Capture::open(index); }

}  // namespace veilcast
