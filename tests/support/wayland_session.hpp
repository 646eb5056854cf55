// A private Wayland desktop for end-to-end tests (Linux): headless sway on the pixman renderer
// with one output, HEADLESS-1, and on request the desktop's services (a private session bus,
// PipeWire, WirePlumber, the permission store, xdg-desktop-portal-wlr and xdg-desktop-portal).
//
// sway refuses to run as root, and the tests run as root in CI: every program of the session
// runs as an unprivileged user (nobody unless told) in a 0700 runtime directory it owns, with an
// environment of its own. The test process itself stays root and reaches the session through
// absolute paths: WAYLAND_DISPLAY names sway's socket by its full path (root passes the
// directory's permissions, and sway accepts every local client), and the session bus admits
// root beside its owner. While the object lives, this process's environment points at the
// session (WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE=wayland; DISPLAY unset).
//
// Every process is started here and ended here by its id (SIGTERM, SIGKILL after a grace
// period), in the reverse order of their start, also when a test fails: the destructor runs
// on every path of a test, and each child gets SIGKILL from the kernel should the test
// process die first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast::test {

struct WaylandSessionOptions {
    std::string mode = "1920x1080";    // the output's mode at start: "WxH" or "WxH@RHz"
    std::string transform = "normal";  // sway's output transform: normal, 90, 180, 270, flipped…
    // Also the session bus, PipeWire, WirePlumber and the portals (ScreenCast through
    // xdg-desktop-portal-wlr, configured to pick HEADLESS-1 without asking).
    bool portal = false;
    uid_t uid = 65534;
    gid_t gid = 65534;
};

// A program of the session, started in the background as the session's user. Standard input
// is a pipe (send_line), standard output a pipe (read_line), standard error a log file.
class SessionProcess {
public:
    ~SessionProcess();  // ends it (SIGTERM, then SIGKILL after 5 s)
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    pid_t id() const { return pid_; }
    const std::string& name() const { return name_; }
    bool running();
    // Writes one line (a line feed is added); false when the program no longer reads.
    bool send_line(const std::string& line);
    // The next line of its standard output, or nothing when none came in time or it ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Ends it now (SIGTERM, SIGKILL after `grace`); its exit status as waitpid reports it.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    friend class WaylandSession;
    SessionProcess() = default;

    std::string name_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

class WaylandSession {
public:
    explicit WaylandSession(WaylandSessionOptions options = {});
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // Everything asked for runs.
    bool ok() const { return error_.empty() && skip_reason_.empty(); }
    // Not empty when a program the session needs is not installed: the test skips with it.
    const std::string& skip_reason() const { return skip_reason_; }
    // Why the session did not come up (the programs are there); the logs are in runtime_dir().
    const std::string& error() const { return error_; }

    const std::string& runtime_dir() const { return runtime_dir_; }
    const std::string& wayland_socket() const { return wayland_socket_; }  // absolute path
    const std::string& bus_address() const { return bus_address_; }        // "unix:path=…" (portal)
    static constexpr const char* kOutputName = "HEADLESS-1";
    uid_t uid() const { return options_.uid; }
    gid_t gid() const { return options_.gid; }

    // The environment of the session's programs, "NAME=value" each.
    std::vector<std::string> environment() const;
    // Runs a program as the session's user in its environment, to its end.
    ProcessResult run(const std::string& program, const std::vector<std::string>& args) const;
    // swaymsg against this sway: {"output", "HEADLESS-1", "mode", "1280x720"}.
    ProcessResult swaymsg(const std::vector<std::string>& args) const;
    // Starts a program as the session's user; ended by the caller's object or, at the latest,
    // before the session's own programs.
    std::shared_ptr<SessionProcess> start(const std::string& name, const std::string& program,
                                          const std::vector<std::string>& args);

    // A copy of a program or library inside the runtime folder that the session's user may run
    // (the build tree may lie where that user cannot reach); empty when it cannot be copied.
    std::string reachable_copy(const std::string& path) const;

    // The ids of every process the session started and has not ended yet.
    std::vector<pid_t> process_ids() const;

    // The text of a program's standard error, for failure messages ("sway", "pipewire"…).
    std::string log(const std::string& name) const;

private:
    bool find_programs();
    bool make_runtime_dir();
    bool start_sway();
    bool start_desktop_services();
    bool wait_for_bus_name(const std::string& name, std::chrono::milliseconds timeout);
    std::shared_ptr<SessionProcess> launch(const std::string& name, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& extra_env, bool as_test_user = false);
    void fail(const std::string& what);

    WaylandSessionOptions options_;
    std::string skip_reason_;
    std::string error_;
    std::string runtime_dir_;
    std::string wayland_display_;  // the socket's name inside the runtime directory
    std::string wayland_socket_;
    std::string sway_socket_;
    std::string bus_address_;
    std::vector<std::shared_ptr<SessionProcess>> own_;    // in the order of their start
    std::vector<std::weak_ptr<SessionProcess>> started_;  // handed out by start()
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The test-only library that xdg-desktop-portal-wlr 0.7 loads in these sessions; empty when the
// build has none.
std::string xdpw_preload_library();

}  // namespace veilcast::test
