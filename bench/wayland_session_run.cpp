// Runs one command inside a private headless sway of one output, HEADLESS-1
// (tests/support/wayland_session), and ends the session after it, for benches that measure the
// host on Wayland. The command runs as this process's user with WAYLAND_DISPLAY naming sway's
// socket by its full path and DISPLAY unset; with --portal the session also has the desktop's
// services (session bus, PipeWire, WirePlumber, the portals) and DBUS_SESSION_BUS_ADDRESS
// points at its bus, without it DBUS_SESSION_BUS_ADDRESS is unset (no portal to find).
//
//   veilcast_wayland_session_run [--portal] [--mode WxH@RHz] -- PROGRAM ARGS...
// Exits with the command's exit code (1 when the session did not come up).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/wayland_session.hpp"

int main(int argc, char** argv) {
    veilcast::test::WaylandSessionOptions options;
    options.mode = "1920x1080@60Hz";
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--portal") {
            options.portal = true;
        } else if (arg == "--mode" && i + 1 < argc) {
            options.mode = argv[++i];
        } else if (arg == "--") {
            first = i + 1;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: veilcast_wayland_session_run [--portal] [--mode WxH@RHz] -- PROGRAM ARGS...\n");
        return 2;
    }
    if (!options.portal) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    veilcast::test::WaylandSession session(options);
    if (!session.ok()) {
        std::fprintf(stderr, "no Wayland session: %s%s (logs in %s)\n", session.skip_reason().c_str(),
                     session.error().c_str(), session.runtime_dir().c_str());
        return 1;
    }
    std::fflush(stdout);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        // The command ends with this process, so that the session is never left without it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        execvp(argv[first], argv + first);
        std::perror(argv[first]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
