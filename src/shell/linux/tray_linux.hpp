// The tray mode on a Linux desktop: the StatusNotifierItem with its D-Bus menu, notifications for
// the balloons and the questions, the 500 ms timer and the service on its thread "service", all
// driven by the portable TrayController on this thread's own GLib main loop. LinuxTrayBackends
// holds what tests replace; production uses the defaults.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/cli.hpp"
#include "app/tray_controller.hpp"
#include "core/error.hpp"
#include "net/control.hpp"
#include "net/pairing.hpp"
#include "video/capture.hpp"

namespace veilcast {

struct LinuxTrayBackends {
    std::function<void(const ServiceConfig&, std::shared_ptr<ControlState>)> service;  // run_service when empty
    std::function<Result<std::vector<MonitorInfo>>()> list_monitors = &veilcast::list_monitors;
    // Whether /dev/uinput can be opened for writing (the virtual gamepads need nothing else).
    std::function<bool()> uinput_usable;  // driver_installed when empty
    std::string exe;                      // linux_exe_path() when empty
    std::string open_program = "xdg-open";
    std::optional<Lang> lang;  // process_lang() when absent
    // How long a question waits for its answer (then it is No): the pairing's own limit.
    std::chrono::milliseconds question_time = kPairingLimit;
    // SIGTERM (--quit) and SIGINT end the tray; tests leave the process's signals alone.
    bool handle_signals = true;
    // Called on the tray's thread once the icon is on the bus (tests drive it from here).
    std::function<void(TrayController&)> on_ready;
};

// Whether the session bus has a StatusNotifierWatcher: a panel that shows tray icons.
bool status_notifier_watcher_running();

// The tray until Quit, Erase, --quit or the bus going away; a start-up failure is an error.
Status run_linux_tray(const ServiceConfig& config, const LinuxTrayBackends& backends = {});

}  // namespace veilcast
