#include <windows.h>

#include "app/console.hpp"
#include "shell/platform_modes.hpp"
#include "core/texts.hpp"
#include "core/log.hpp"
#include "platform/windows/com_apartment.hpp"
#include "shell/windows/firewall.hpp"
#include "shell/windows/tray.hpp"

namespace veilcast {

bool request_running_instance_quit() {
    // The tray's hidden top-level window; a message-only one is what an older copy made.
    HWND window = FindWindowExW(nullptr, nullptr, L"veilcast-tray", nullptr);
    if (window == nullptr) window = FindWindowExW(HWND_MESSAGE, nullptr, L"veilcast-tray", nullptr);
    return window != nullptr && PostMessageW(window, WM_CLOSE, 0, 0);
}

Status run_tray_mode(const ServiceConfig& config) { return run_tray(config); }

Status run_console_instance(bool pair, const ServiceConfig& config) { return run_console_service(pair, config); }

Status run_firewall_mode(bool add, std::uint16_t port) {
    // The firewall policy's objects, in the main thread's single-threaded apartment.
    const ComApartment apartment(ApartmentKind::SingleThreaded);
    if (const Status joined = apartment.status(); !joined) log_line("firewall: " + joined.error().message);
    const FirewallObjects objects = system_firewall();
    if (!add) return remove_firewall_rules(objects);
    const std::string exe = exe_path();
    if (exe.empty()) return Error{"cannot read the path of this program"};
    return add_firewall_rule(objects, exe, port, process_lang());
}

}  // namespace veilcast
