#include <signal.h>

#include "app/console.hpp"
#include "shell/modes.hpp"
#include "shell/platform_modes.hpp"
#include "shell/single_instance.hpp"
#include "core/texts.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "shell/linux/instance_lock.hpp"

namespace veilcast {

namespace {

// The console service when no other instance of this user runs; otherwise says so and ends
// without touching the running one.
Status run_single_console_service(bool pair, const ServiceConfig& config, bool say_no_tray) {
    auto claim = claim_single_instance();
    if (!claim) return std::move(claim).take_error();
    if (*claim == InstanceClaim::AlreadyRunning) {
        write_stdout(std::string(text(Text::AlreadyRunning)) + "\n");
        return {};
    }
    if (say_no_tray) log_line("no tray on Linux: running the console service");
    return run_console_service(pair, config);
}

}  // namespace

void attach_parent_console() {}

// SIGTERM reaches the console stop handler of the running instance, which stops cleanly.
bool request_running_instance_quit() {
    const std::optional<pid_t> pid = running_instance_pid();
    return pid && ::kill(*pid, SIGTERM) == 0;
}

Status run_tray_mode(const ServiceConfig& config) {
    return run_single_console_service(false, config, true);
}

Status run_console_instance(bool pair, const ServiceConfig& config) {
    return run_single_console_service(pair, config, false);
}

Status run_firewall_mode(bool add, std::uint16_t) {
    return Error{std::string(add ? "--firewall-add" : "--firewall-remove") +
                 " is a Windows feature (the Windows Firewall rule)"};
}

}  // namespace veilcast
