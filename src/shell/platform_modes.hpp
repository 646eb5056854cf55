// What each platform does for the modes that depend on it: its console, the tray, the running
// instance and the firewall rule.
#pragma once

#include <cstdint>

#include "app/cli.hpp"
#include "core/error.hpp"

namespace veilcast {

// Makes standard output, error and input usable when started from a terminal (a windowed
// Windows program has none of its own); nothing to do on Linux.
void attach_parent_console();

// Asks a running instance to close; answers whether the request was delivered.
bool request_running_instance_quit();

// The default mode: the tray on Windows; where there is no tray, the console service.
Status run_tray_mode(const ServiceConfig& config);

// --console: the console service; on Linux, where it stands in for the tray, only one per user.
Status run_console_instance(bool pair, const ServiceConfig& config);

Status run_firewall_mode(bool add, std::uint16_t port);

}  // namespace veilcast
