#include <windows.h>

#include <atomic>

#include "core/console.hpp"

namespace veilcast {

namespace {

// Set once before the handler is registered; Windows calls the handler without a context.
std::atomic<void (*)()> g_console_stop{nullptr};

// Called by Windows on a thread of its own for every console control event (Ctrl-C,
// Ctrl-Break, closing the console, log-off, shut-down). Handled: the default handler would end
// the process before the service stops cleanly.
BOOL WINAPI console_ctrl_handler(DWORD /*event*/) {
    if (auto stop = g_console_stop.load()) stop();
    return TRUE;
}

}  // namespace

void install_console_stop_handler(void (*stop)()) {
    g_console_stop.store(stop);
    (void)SetConsoleCtrlHandler(console_ctrl_handler, TRUE);
}

}  // namespace veilcast
