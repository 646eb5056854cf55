#include "app/console.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "core/texts.hpp"
#include "shell/linux/instance_lock.hpp"
#include "shell/linux/tray_linux.hpp"
#include "shell/modes.hpp"
#include "shell/platform_modes.hpp"
#include "shell/single_instance.hpp"

namespace veilcast {

namespace {

enum class LinuxDefault { Console, TrayOrConsole };

// One instance per user, the tray or the console service; a second copy says that one runs and
// ends without touching it.
Status run_single_instance(bool pair, const ServiceConfig& config, LinuxDefault mode) {
    auto claim = claim_single_instance();
    if (!claim) return std::move(claim).take_error();
    if (*claim == InstanceClaim::AlreadyRunning) {
        write_stdout(std::string(text(Text::AlreadyRunningLinux)) + "\n");
        return {};
    }
    if (mode == LinuxDefault::TrayOrConsole) {
        if (status_notifier_watcher_running()) return run_linux_tray(config);
        log_line("no tray on Linux: running the console service");
    }
    return run_console_service(pair, config);
}

}  // namespace

void attach_parent_console() {}

// SIGTERM reaches the running instance's stop handler (console) or its main loop (tray), which
// stop cleanly; only a process that is this program gets it (request_instance_quit).
bool request_running_instance_quit() {
    const std::optional<pid_t> pid = running_instance_pid();
    return pid && request_instance_quit(*pid);
}

Status run_tray_mode(const ServiceConfig& config) {
    return run_single_instance(false, config, LinuxDefault::TrayOrConsole);
}

Status run_console_instance(bool pair, const ServiceConfig& config) {
    return run_single_instance(pair, config, LinuxDefault::Console);
}

Status run_firewall_mode(bool add, std::uint16_t) {
    return Error{std::string(add ? "--firewall-add" : "--firewall-remove") +
                 " is a Windows feature (the Windows Firewall rule)"};
}

}  // namespace veilcast
