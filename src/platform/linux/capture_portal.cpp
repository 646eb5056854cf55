/*
 * Shows the screen shared through the desktop portal as a DesktopCapture. Opening runs in a fixed
 * chain: the D-Bus connection carries the portal session, the session yields the PipeWire remote
 * and node, the stream yields the picture size, and the compositor is made for that size. After
 * that acquire_frame watches session and stream, gathers damage and cursor changes and reports
 * whether a new picture is worth making, and compose_frame turns the gathered state into one. The
 * two share the damage list and the pointer state, so an idle acquire can leave a frame in the
 * stream for the next composition to take.
 */
#include "platform/linux/capture_portal.hpp"

#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/linux/capture_backends.hpp"
#include "platform/linux/compose_cpu.hpp"
#include "platform/linux/dbus_connection.hpp"
#include "platform/linux/pipewire_stream.hpp"
#include "platform/linux/portal_screencast.hpp"
#include "platform/linux/portal_token.hpp"

namespace veilcast {

namespace {

constexpr char kPortalMonitorName[] = "portal";

// The size is fixed for the object's life: the monitor rectangle and the compositor are made from
// the stream's size at opening, so a resized stream ends in RestartRequired and a new capture.
class PortalCapture final : public DesktopCapture {
public:
    PortalCapture(std::unique_ptr<ScreenCastSession> session, std::unique_ptr<PipeWireStream> stream,
                  std::unique_ptr<CpuCompositor> compositor)
        : session_(std::move(session)), stream_(std::move(stream)), compositor_(std::move(compositor)) {
        // Read from the members, not the parameters, which the initializers have already moved
        // from.
        const ScreenCastStream& s = session_->stream();
        monitor_.name = kPortalMonitorName;
        monitor_.adapter = format("the desktop portal's screen cast (PipeWire node {})", s.node_id);
        // The position comes from the session and the size from the stream: a screen at x 1920
        // that is 2560 wide gets the right edge 4480.
        monitor_.rect = DesktopRect{s.x, s.y, s.x + static_cast<std::int32_t>(stream_->width()),
                                    s.y + static_cast<std::int32_t>(stream_->height())};
    }

    const MonitorInfo& monitor() const override { return monitor_; }
    std::uint32_t desktop_width() const override { return stream_->width(); }
    std::uint32_t desktop_height() const override { return stream_->height(); }
    std::uint32_t stream_width() const override { return compositor_->stream_width(); }
    std::uint32_t stream_height() const override { return compositor_->stream_height(); }

    Result<CaptureOutcome> acquire_frame(std::uint32_t timeout_ms) override;
    Status set_stream_size(std::uint32_t width, std::uint32_t height) override {
        return compositor_->set_stream_size(width, height);
    }
    Status compose_frame() override;

    const PointerState& pointer() const override { return pointer_; }
    std::optional<std::uint32_t> monitor_dpi() const override { return std::nullopt; }
    Result<FrameTarget> frame_target(FrameFormat format) override {
        if (format != kCpuFrameFormat) return make_error("the portal capture composes YUV 4:2:0 in memory only");
        return compositor_->frame_target();
    }
    ID3D11Device* d3d11_device() const override { return nullptr; }

private:
    bool apply_cursor();
    void take_frame() { stream_->take_frame(drawn_); }

    // Members are destroyed in reverse order, so the stream goes while the session it came from
    // still exists.
    std::unique_ptr<ScreenCastSession> session_;
    std::unique_ptr<PipeWireStream> stream_;
    std::unique_ptr<CpuCompositor> compositor_;
    MonitorInfo monitor_;
    std::vector<ImageRect> drawn_;  // taken since the last composition
    // Makes the first acquire report Changed even when no frame is marked as pending, so a still
    // desktop gets its first picture.
    bool first_ = true;
    // Set once and not cleared: after a size change each further acquire answers RestartRequired.
    bool restart_ = false;
    bool pending_reported_ = false;  // an idle acquire told of the frame still held

    PointerState pointer_;
    bool cursor_hidden_ = false;
    // Stays set while the headset draws the pointer, so the latest shape is converted once drawing
    // into the picture begins.
    bool shape_changed_ = false;
    std::optional<PointerImage> pointer_image_;
    struct ComposedPointer {
        std::int32_t x, y;
        std::uint32_t serial;
        bool operator==(const ComposedPointer&) const = default;
    };
    std::optional<ComposedPointer> composed_pointer_;  // none: not drawn
    bool composed_ = false;
};

// The cursor metadata since the last look; true when the change can show in the picture.
bool PortalCapture::apply_cursor() {
    auto update = stream_->take_cursor();
    if (!update) return false;
    bool new_shape = false;
    if (update->shape) {
        // Hiding keeps the last shape and its serial; an update that shows the pointer again
        // brings its shape with it.
        cursor_hidden_ = update->shape->hidden;
        if (!cursor_hidden_) {
            pointer_.shape = std::move(update->shape->pixels);
            pointer_.shape_info = update->shape->info;
            pointer_.shape_serial = next_shape_serial(pointer_.shape_serial);
            shape_changed_ = true;
            new_shape = true;
        }
    }
    // The stream reports the hot spot, while pointer_ holds the image's top left corner: a hot
    // spot at 100 with hot_x 4 gives 96.
    const std::int32_t x = update->x - pointer_.shape_info.hot_x;
    const std::int32_t y = update->y - pointer_.shape_info.hot_y;
    // Judged by the hot spot, not the corner: at x 2 with hot_x 4 the image starts at -2 and the
    // pointer still counts as on screen.
    const bool on_screen = update->x >= 0 && update->y >= 0 &&
                           update->x < static_cast<std::int32_t>(stream_->width()) &&
                           update->y < static_cast<std::int32_t>(stream_->height());
    // Serial 0 means that no shape has come yet, so there is nothing to show.
    const bool visible = !cursor_hidden_ && pointer_.shape_serial != 0 && on_screen;
    const bool moved = x != pointer_.x || y != pointer_.y || visible != pointer_.visible;
    // Needs the old pointer_.visible, so it must run before the assignments below. A pointer that
    // has just vanished counts, because it must be erased from the picture; one that moves while
    // hidden before and after does not.
    const bool shows = (moved && (visible || pointer_.visible)) || (new_shape && visible);
    pointer_.x = x;
    pointer_.y = y;
    pointer_.visible = visible;
    return shows;
}

Result<CaptureOutcome> PortalCapture::acquire_frame(std::uint32_t timeout_ms) {
    if (restart_) return CaptureOutcome::RestartRequired;
    // A streaming wait returns at the first change with the frame taken; an idle one waits the
    // whole time-out and only tells whether a frame came.
    const bool idle = timeout_ms > kMaxAcquireTimeoutMs;
    const Instant deadline = now() + std::chrono::milliseconds(timeout_ms);
    bool pointer_update = false;
    // The first pass waits 0 ms, so even a zero time-out looks at the stream once.
    std::uint32_t wait_ms = 0;
    for (;;) {
        if (session_->closed()) return make_error(std::string(kPortalClosedText));
        if (auto waited = stream_->wait(wait_ms); !waited) return std::move(waited).take_error();
        // Checked before any frame is taken, since the compositor was made for the old size.
        if (stream_->size_changed()) {
            restart_ = true;
            return CaptureOutcome::RestartRequired;
        }
        // Only ever set within the loop: a later pass without cursor news must not lose an earlier
        // visible change.
        if (apply_cursor()) pointer_update = true;
        if (!idle) {
            if (first_ || stream_->frame_pending()) {
                first_ = false;
                // The held frame is being taken, so the next pending one counts as new.
                pending_reported_ = false;
                take_frame();
                return CaptureOutcome::Changed;
            }
            // A pointer that the headset draws itself does not need a new picture.
            if (pointer_update && draw_pointer()) return CaptureOutcome::Changed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now()).count();
        if (left <= 0) break;
        // Rounded up to whole milliseconds: 1500 µs left waits 2 ms. Rounding down would turn the
        // last fraction into 0 ms waits that spin until the deadline.
        wait_ms = static_cast<std::uint32_t>((left + 999) / 1000);
    }
    // A frame left in the stream is reported once; further idle acquires answer Unchanged for it,
    // unless the pointer changed, until it is taken.
    const bool new_frame = stream_->frame_pending() && !pending_reported_;
    const bool changed = first_ || new_frame || (pointer_update && draw_pointer());
    if (stream_->frame_pending()) pending_reported_ = true;
    first_ = false;
    return changed ? CaptureOutcome::Changed : CaptureOutcome::Unchanged;
}

Status PortalCapture::compose_frame() {
    // What an idle acquire reported without taking it.
    if (stream_->frame_pending()) {
        take_frame();
        pending_reported_ = false;
    }
    // Converting only on a new shape lets later compositions reuse pointer_image_. Testing
    // draw_pointer() first leaves the flag set for when it is needed.
    if (draw_pointer() && shape_changed_) {
        shape_changed_ = false;
        pointer_image_ = convert_pointer_shape(pointer_.shape, pointer_.shape_info);
    }
    // The overlay points into pointer_image_, which must not be replaced before the composition
    // below is done.
    const PointerOverlay overlay{pointer_image_ ? &*pointer_image_ : nullptr, pointer_.x, pointer_.y, pointer_.visible,
                                 draw_pointer()};
    const DesktopPixels pixels{stream_->image(), stream_->width(), stream_->height(),
                               std::size_t{stream_->width()} * 4};
    // Only the parts that changed are converted, unless the drawn pointer moved or changed.
    const bool shown = pointer_.visible && draw_pointer() && pointer_image_;
    const std::optional<ComposedPointer> drawn_pointer =
        shown ? std::optional<ComposedPointer>(ComposedPointer{pointer_.x, pointer_.y, pointer_.shape_serial})
              : std::nullopt;
    // The stream's damage does not cover the spot a drawn pointer left, so any difference in
    // place, serial or presence converts the whole picture. Two empty values compare equal, so
    // without a drawn pointer only the damage is converted.
    const bool whole = !composed_ || composed_pointer_ != drawn_pointer;
    const Status composed =
        whole ? compositor_->compose(pixels, overlay) : compositor_->compose_changed(pixels, overlay, drawn_);
    if (!composed) return composed;
    // Cleared only after success: a failed composition keeps its rectangles, and the next one
    // converts them too.
    drawn_.clear();
    composed_pointer_ = drawn_pointer;
    composed_ = true;
    return {};
}

}  // namespace

Result<std::unique_ptr<DesktopCapture>> open_portal_capture(const PortalCaptureOptions& options) {
    auto bus = options.bus_address ? DbusConnection::open(*options.bus_address) : DbusConnection::open_session_bus();
    if (!bus) return std::move(bus).take_error();
    std::optional<PortalTokenFile> tokens;
    if (options.data_dir) tokens.emplace(*options.data_dir);
    // The session takes over the bus connection and the token file. This step may wait for the
    // user's answer, which is why it has the separate start_timeout.
    auto session = ScreenCastSession::open(std::move(*bus), std::move(tokens),
                                           ScreenCastOptions{options.call_timeout, options.start_timeout});
    if (!session) return std::move(session).take_error();
    auto remote = (*session)->open_pipewire_remote();
    if (!remote) return std::move(remote).take_error();
    PipeWireStreamOptions stream_options;
    stream_options.remote = std::move(*remote);
    stream_options.node_id = (*session)->stream().node_id;
    stream_options.cursor_metadata = (*session)->cursor_metadata();
    stream_options.first_frame_timeout_ms = options.first_frame_timeout_ms;
    auto stream = PipeWireStream::connect(std::move(stream_options));
    if (!stream) return std::move(stream).take_error();
    // Possible only now: the size is known once the stream is connected.
    auto compositor = CpuCompositor::create((*stream)->width(), (*stream)->height());
    if (!compositor) return std::move(compositor).take_error();
    // Logged before the moves below, which leave session and stream empty.
    log_line(format("portal: screen cast of PipeWire node {} at {}x{}, the cursor {}", (*session)->stream().node_id,
                    (*stream)->width(), (*stream)->height(),
                    (*session)->cursor_metadata() ? "as metadata" : "in the picture"));
    return std::unique_ptr<DesktopCapture>(
        new PortalCapture(std::move(*session), std::move(*stream), std::move(*compositor)));
}

// The entry's rectangle keeps its default, because the screen and its size are not known until the
// capture is opened.
Result<std::vector<MonitorInfo>> list_portal_screen(const PortalCaptureOptions& options) {
    auto bus = options.bus_address ? DbusConnection::open(*options.bus_address) : DbusConnection::open_session_bus();
    if (!bus) return make_error(format("{}: {}", kPortalNoScreenCastText, bus.error().message));
    auto info = probe_screencast(**bus, options.call_timeout);
    if (!info) return std::move(info).take_error();
    MonitorInfo screen;
    screen.name = kPortalMonitorName;
    screen.adapter = "the screen is chosen in the desktop's own dialog";
    // Restore tokens came with version 4 of the ScreenCast portal; on an older one a stored token
    // would not spare the user the dialog.
    if (options.data_dir && info->version >= 4 && PortalTokenFile(*options.data_dir).load())
        screen.adapter += "; the choice made there is kept until revoked";
    return std::vector<MonitorInfo>{screen};
}

namespace {

// The program's portal: the restore token in the data directory (none when it has none).
PortalCaptureOptions program_options() {
    PortalCaptureOptions options;
    if (auto dir = data_dir()) options.data_dir = *dir;
    // The listing runs at every session start and tray refresh: a portal that does not answer
    // soon is taken as absent.
    options.call_timeout = std::chrono::milliseconds(3000);
    // Opening uses these options too, so its calls also get 3 seconds, while start_timeout keeps
    // its 120 seconds for the user to answer.
    return options;
}

}  // namespace

Result<std::vector<MonitorInfo>> list_portal_screen() { return list_portal_screen(program_options()); }

// Any other index is refused before the bus is touched, so no dialog appears, and open_with goes
// on to the next backend with the same index.
Result<std::unique_ptr<DesktopCapture>> open_portal_screen(std::size_t index) {
    // The portal offers one screen: the one the user picks.
    if (index != 0) return make_error("monitor index not found");
    return open_portal_capture(program_options());
}

}  // namespace veilcast
