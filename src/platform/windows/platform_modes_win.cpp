#include <windows.h>

#include "app/platform_modes.hpp"

namespace veilcast {

bool request_running_instance_quit() {
    // The tray's hidden message-only window.
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"veilcast-tray", nullptr);
    // Posting does not wait: true means the request was queued, not that the instance has ended.
    return window != nullptr && PostMessageW(window, WM_CLOSE, 0, 0);
}

Status run_tray_mode(const ServiceConfig&) { return Error{"the tray is not built yet"}; }

Status run_firewall_mode(bool add, std::uint16_t) {
    return Error{std::string(add ? "--firewall-add" : "--firewall-remove") + " is not built yet"};
}

}  // namespace veilcast
