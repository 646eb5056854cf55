#include <signal.h>

#include <atomic>

#include "core/console.hpp"

namespace veilcast {

namespace {

// Set once before the handler is registered; a signal handler can only reach it as a global.
std::atomic<void (*)()> g_console_stop{nullptr};

void on_console_signal(int) {
    if (auto stop = g_console_stop.load()) stop();
}

}  // namespace

void install_console_stop_handler(void (*stop)()) {
    g_console_stop.store(stop);
    struct sigaction action {};
    action.sa_handler = on_console_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a signal must not look like the end of the console's input.
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
}

}  // namespace veilcast
