#include <signal.h>

#include "app/console.hpp"

namespace veilcast {

namespace {

void on_console_signal(int) { console_stop_requested(); }

}  // namespace

void install_console_stop_handler() {
    struct sigaction action {};
    action.sa_handler = on_console_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a signal must not look like the end of the console's input.
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
}

}  // namespace veilcast
