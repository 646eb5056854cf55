// The Linux capture backends behind list_monitors and open_capture, and how one is chosen: in
// a Wayland session the Wayland backends in their order (the first that lists or opens wins;
// the log says which and why the ones before it did not), in an X11 session the X11 one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "video/capture.hpp"

namespace veilcast {

struct CaptureBackend {
    std::string name;  // as the log names it: "wlroots screencopy"
    // The monitors this backend offers; an error says why it cannot serve this desktop.
    std::function<Result<std::vector<MonitorInfo>>()> list;
    // `index` counts this backend's own list.
    std::function<Result<std::unique_ptr<DesktopCapture>>(std::size_t)> open;
};

// A Wayland session: WAYLAND_DISPLAY set (not empty), or XDG_SESSION_TYPE "wayland".
bool is_wayland_session(const std::optional<std::string>& wayland_display,
                        const std::optional<std::string>& session_type);

// The Wayland backends, the preferred first.
std::vector<CaptureBackend> wayland_capture_backends();

// Each backend.
Result<std::vector<MonitorInfo>> list_x11_monitors();
Result<std::unique_ptr<DesktopCapture>> open_x11_capture(std::size_t index);
Result<std::vector<MonitorInfo>> list_wlr_outputs();
Result<std::unique_ptr<DesktopCapture>> open_wlr_capture(std::size_t index);
// The desktop portal's ScreenCast: one entry, the screen the user picks in the desktop's dialog.
Result<std::vector<MonitorInfo>> list_portal_screen();
Result<std::unique_ptr<DesktopCapture>> open_portal_screen(std::size_t index);

// The first backend that lists; every refusal before it goes to `note` ("{name}: {why}").
Result<std::vector<MonitorInfo>> list_with(const std::vector<CaptureBackend>& backends,
                                           const std::function<void(const std::string&)>& note);
// The first backend that opens this index; the same notes.
Result<std::unique_ptr<DesktopCapture>> open_with(const std::vector<CaptureBackend>& backends, std::size_t index,
                                                  const std::function<void(const std::string&)>& note);

}  // namespace veilcast
