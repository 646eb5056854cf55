#include "app/modes.hpp"
#include "app/platform_modes.hpp"
#include "core/log.hpp"

namespace veilcast {

void attach_parent_console() {}

// Single-instance detection on Linux comes with the shell; until then no instance is found.
bool request_running_instance_quit() { return false; }

Status run_tray_mode(const ServiceConfig& config) {
    log_line("no tray on Linux: running the console service");
    return run_console_or_test_mode(mode::Console{}, config);
}

Status run_firewall_mode(bool add, std::uint16_t) {
    return Error{std::string(add ? "--firewall-add" : "--firewall-remove") +
                 " is a Windows feature (the Windows Firewall rule)"};
}

}  // namespace veilcast
