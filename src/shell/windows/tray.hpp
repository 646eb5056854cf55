// The tray mode on Windows: the hidden top-level window "veilcast-tray" (never shown; unlike a
// message-only window it receives broadcasts such as "TaskbarCreated") with its message loop,
// the notification icon, the 500 ms timer, the menu, and the service on its thread "service".
// TrayBackends holds what tests replace: the single instance, the firewall objects, the
// elevated start, the service, the notification call, the monitor list; production uses the
// defaults.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>

#include "app/cli.hpp"
#include "app/gamepad_installer.hpp"
#include "shell/single_instance.hpp"
#include "app/tray_controller.hpp"
#include "net/control.hpp"
#include "core/paths.hpp"
#include "core/error.hpp"
#include "peripherals/gamepad.hpp"
#include "shell/windows/firewall.hpp"
#include "video/capture.hpp"

namespace veilcast {

inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr UINT_PTR kTrayTimerId = 1;
inline constexpr UINT kTrayTimerMs = 500;

struct TrayBackends {
    std::function<Result<InstanceClaim>()> single_instance = &claim_single_instance;
    FirewallObjects firewall = system_firewall();
    ElevatedLauncher launch_elevated = system_elevated_launcher();
    std::function<void(const ServiceConfig&, std::shared_ptr<ControlState>)> service;  // run_service when empty
    std::function<BOOL(DWORD, NOTIFYICONDATAW*)> notify = &Shell_NotifyIconW;
    std::function<Result<std::vector<MonitorInfo>>()> list_monitors = &veilcast::list_monitors;
    std::function<bool()> driver_present = &driver_installed;
    // The driver installation, run on a thread of its own; its outcome becomes a balloon.
    std::function<InstallOutcome()> install_driver = [] { return install_gamepad_driver(); };
    // Called on the tray's thread once the window and its icon exist (tests drive it from here).
    std::function<void(HWND, TrayController&)> on_ready;
};

// The Tray mode: returns when the message loop ended and the service thread was joined, or a
// start-up failure. Another running instance gets the "already running" box and success.
Status run_tray(const ServiceConfig& config, const TrayBackends& backends = {});

// For other threads (the driver installer): shown by the tray's next tick; dropped when no tray
// runs.
void post_balloon(Balloon balloon);

// The installer thread's end: its balloon for the next tick, and the menu offers the driver
// again. Nothing happens when no tray runs any more.
void finish_driver_install(Balloon balloon);

// Yes/No question with No as the default: true on Yes.
bool ask_yes_no(const std::string& question);

// The notification icon's data for the state: icon, tooltip and an optional balloon.
NOTIFYICONDATAW tray_icon_data(HWND window, HICON icon, const std::string& tooltip,
                               const std::optional<Balloon>& balloon);

}  // namespace veilcast
