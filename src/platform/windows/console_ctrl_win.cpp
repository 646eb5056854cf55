#include <windows.h>

#include "app/console.hpp"

namespace veilcast {

namespace {

// Called by Windows on a thread of its own for every console control event (Ctrl-C,
// Ctrl-Break, closing the console, log-off, shut-down). Handled: the default handler would end
// the process before the service stops cleanly.
BOOL WINAPI console_ctrl_handler(DWORD /*event*/) {
    console_stop_requested();
    return TRUE;
}

}  // namespace

void install_console_stop_handler() { (void)SetConsoleCtrlHandler(console_ctrl_handler, TRUE); }

}  // namespace veilcast
