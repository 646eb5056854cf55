// Desktop capture through the desktop portal's screen cast and PipeWire: the screen that the
// user picks in the desktop's own dialog (asked once: the choice is kept until revoked), its
// frames from a PipeWire stream in shared memory, the damage and cursor metadata feeding the
// CPU compositor as the X11 capture's do. A desktop that sends frames only on change leaves
// the last one in place; a new size is RestartRequired; the portal closing the session or the
// PipeWire daemon going away is an error of the capture.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "video/capture.hpp"

namespace veilcast {

struct PortalCaptureOptions {
    // Where the restore token is kept (none: the choice is asked for every time).
    std::optional<std::string> data_dir;
    // The bus to reach the portal on (none: DBUS_SESSION_BUS_ADDRESS).
    std::optional<std::string> bus_address;
    std::chrono::milliseconds call_timeout{10000};
    std::chrono::milliseconds start_timeout{120000};  // the user answers the dialog
    std::uint32_t first_frame_timeout_ms = 5000;
};

Result<std::unique_ptr<DesktopCapture>> open_portal_capture(const PortalCaptureOptions& options);

// The portal's one entry of the monitor list: named "portal", its adapter text saying that the
// screen is chosen in the desktop's own dialog, and that the choice made there is kept when
// `data_dir` holds one. An error when the desktop has no ScreenCast portal.
Result<std::vector<MonitorInfo>> list_portal_screen(const PortalCaptureOptions& options);

}  // namespace veilcast
