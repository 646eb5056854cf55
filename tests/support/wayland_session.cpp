/*
 * Brings up a private desktop step by step and takes it down again. The constructor checks the
 * programs, makes the runtime directory, starts sway and, on request, the bus and the services on
 * it; the first step that fails ends the sequence and leaves a skip reason or an error. The steps
 * depend on their order: each stores a socket name or address that environment() hands to the
 * programs launched after it. Background programs go through launch(), which forks and wires up
 * the pipes, while run() executes a command to its end. Readiness is found by polling against a
 * deadline.
 */
#include "support/wayland_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/environment.hpp"

namespace veilcast::test {

namespace {

// Bounds the start of sway and, counted afresh, the start of all desktop services together; it is
// not a limit for each program.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

// A name with a slash is tested as it stands; another is looked up along PATH, and the first
// executable match wins. With "/usr/bin:/bin" the first pass cuts at 8 and tries "/usr/bin/" plus
// the name, the second starts at 9 and tries "/bin/". An empty result means not found.
std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    const std::string path = env_var("PATH").value_or("/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        // After the last colon find() gives npos, which the minimum turns into the end of the
        // string; start then becomes size + 1 and the loop ends.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

bool exists(const std::string& path) {
    // lstat does not follow links or open anything, so this also serves for sockets, and a
    // dangling link counts as present.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The names come without the directory and include "." and ".."; a directory that cannot be opened
// gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
        ::closedir(d);
    }
    return names;
}

bool write_owned(const std::string& path, const std::string& text, uid_t uid, gid_t gid) {
    write_text(path, text);
    return ::chown(path.c_str(), uid, gid) == 0;
}

// Builds the null-terminated array that execve expects. The pointers refer into the given strings,
// so these must outlive the result and must not be changed or moved meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Entries with a slash must be at exactly that path; the others are searched for along PATH.
const char* const kDesktopPrograms[] = {"dbus-daemon",
                                        "dbus-send",
                                        "pipewire",
                                        "wireplumber",
                                        "/usr/libexec/xdg-permission-store",
                                        "/usr/libexec/xdg-desktop-portal-wlr",
                                        "/usr/libexec/xdg-desktop-portal"};

}  // namespace

// ---- SessionProcess --------------------------------------------------------------------------

SessionProcess::~SessionProcess() { stop(); }

// Also reaps the program once it has ended. The status is kept, because waitpid reports an ended
// child only once and its id may be used again afterwards.
bool SessionProcess::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

// Can be called repeatedly: closed descriptors are set to -1 and a known status is not waited for
// again, so the destructor does nothing more after an explicit stop. Gives -1 when there is no
// status, as for an object without a process.
int SessionProcess::stop(std::chrono::milliseconds grace) {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        // Closing the pipe before the signal gives a program that reads its input an end of file.
        stdin_fd_ = -1;
    }
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + grace;
        while (running()) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                // This wait may block, since SIGKILL cannot be caught or ignored; it collects the
                // child so that no zombie stays behind.
                int status = 0;
                ::waitpid(pid_, &status, 0);
                status_ = status;
                break;
            }
            std::this_thread::sleep_for(kPoll);
        }
    }
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
    return status_.value_or(-1);
}

bool SessionProcess::send_line(const std::string& line) {
    if (stdin_fd_ < 0) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A pipe may take only part of the text, so the rest is sent from where the last write
    // stopped.
    while (done < text.size()) {
        const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> SessionProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is looked at before the clock and the descriptor, so a line already received
        // is returned even with a timeout of zero or after the program closed its output. One read
        // may bring several lines; the others stay for the next calls.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (stdout_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{stdout_fd_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        // A signal may interrupt the wait; the next pass computes the time left again, so the
        // deadline holds.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n <= 0) {
            ::close(stdout_fd_);
            // Marks the output as ended: the next pass finds no complete line and returns nothing.
            // Text after the last line feed is not delivered.
            stdout_fd_ = -1;
            continue;
        }
        // The chunk may end in the middle of a line, which stays in the buffer until its line feed
        // arrives.
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

// ---- WaylandSession --------------------------------------------------------------------------

WaylandSession::WaylandSession(WaylandSessionOptions options) : options_(std::move(options)) {
    // The test process's own environment is changed only after the last step, so a session that
    // fails or is skipped leaves it as it was.
    if (!find_programs()) return;
    if (!make_runtime_dir()) return;
    if (!start_sway()) return;
    if (options_.portal && !start_desktop_services()) return;
    env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", wayland_socket_));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", std::nullopt));
    if (options_.portal) env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_address_));
}

WaylandSession::~WaylandSession() {
    // The test process stops pointing at the session before the session's programs go away.
    env_.clear();
    // The test's programs first (they are clients of the session's), then the session's own,
    // the last started first.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
        // A pointer that no longer locks belongs to a program whose last holder let go of it, and
        // whose destructor has therefore ended it already.
        if (auto process = it->lock()) process->stop();
    }
    for (auto it = own_.rbegin(); it != own_.rend(); ++it) (*it)->stop();
    own_.clear();
    // A non-empty VEILCAST_KEEP_WAYLAND_SESSION keeps the directory with its logs and
    // configuration for inspection. The removal comes after the programs have ended, so that they
    // cannot write into it meanwhile.
    if (!runtime_dir_.empty() && env_var("VEILCAST_KEEP_WAYLAND_SESSION").value_or("").empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime_dir_, ignored);
    }
}

// Gathers all that is missing before it answers, so one skip message names the whole list, such as
// "sway, swaymsg". It runs before anything is created or started.
bool WaylandSession::find_programs() {
    std::vector<std::string> needed{"sway", "swaymsg"};
    if (options_.portal) needed.insert(needed.end(), std::begin(kDesktopPrograms), std::end(kDesktopPrograms));
    std::string missing;
    for (const auto& program : needed) {
        if (find_program(program).empty()) missing += (missing.empty() ? "" : ", ") + program;
    }
    if (options_.portal && xdpw_preload_library().empty())
        missing += (missing.empty() ? "" : ", ") + std::string("the xdpw preload library");
    if (!missing.empty())
        skip_reason_ = "the Wayland test session needs " + missing + " (scripts/setup-deps installs them)";
    return missing.empty();
}

bool WaylandSession::make_runtime_dir() {
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer and the
    // name is read back from it.
    std::string pattern = "/tmp/veilcast-wayland.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        fail("cannot make the runtime directory");
        return false;
    }
    // Stored before the steps that can still fail, so that the destructor removes the directory in
    // those cases too.
    runtime_dir_ = pattern;
    const std::string home = runtime_dir_ + "/home";
    if (::mkdir(home.c_str(), 0700) != 0 || ::chown(home.c_str(), options_.uid, options_.gid) != 0 ||
        ::chown(runtime_dir_.c_str(), options_.uid, options_.gid) != 0 || ::chmod(runtime_dir_.c_str(), 0700) != 0) {
        fail("cannot hand the runtime directory to uid " + std::to_string(options_.uid));
        return false;
    }
    return true;
}

// The first failure is kept; later ones, which may only follow from it, do not overwrite it.
void WaylandSession::fail(const std::string& what) {
    if (error_.empty()) error_ = what;
}

// The last three variables appear only once their values are known, so the result depends on how
// far the start has come: sway is launched without WAYLAND_DISPLAY, and dbus-daemon without a bus
// address. Nothing is taken over from the test process's environment.
std::vector<std::string> WaylandSession::environment() const {
    std::vector<std::string> env{
        "HOME=" + runtime_dir_ + "/home",
        "XDG_RUNTIME_DIR=" + runtime_dir_,
        "XDG_CONFIG_HOME=" + runtime_dir_ + "/home/.config",
        "XDG_DATA_HOME=" + runtime_dir_ + "/home/.local/share",
        "XDG_CACHE_HOME=" + runtime_dir_ + "/home/.cache",
        "XDG_CURRENT_DESKTOP=sway",
        "XDG_SESSION_TYPE=wayland",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
    };
    // The bare name is enough here, as clients look for it in XDG_RUNTIME_DIR; the test process,
    // which has another runtime directory, gets the full path instead.
    if (!wayland_display_.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland_display_);
    if (!sway_socket_.empty()) env.push_back("SWAYSOCK=" + sway_socket_);
    if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    return env;
}

// Returns null when the program is not found or the pipes or the fork fail. A failure after the
// fork shows only as an exit status of the child: 126 for the directory or the change of user, 125
// for a parent already gone, 127 for execve.
std::shared_ptr<SessionProcess> WaylandSession::launch(const std::string& name, const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& extra_env, bool as_test_user) {
    const std::string path = find_program(program);
    if (path.empty()) return nullptr;
    std::vector<std::string> argv_strings{path};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = environment();
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    // All strings and arrays are made before the fork: in the child, an allocation could wait
    // forever for a lock that another thread held at that moment.
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);
    const std::string log_path = runtime_dir_ + "/" + name + ".log";
    const std::string& dir = runtime_dir_;

    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of programs started elsewhere in the test process; a
    // stray copy of a write end would hold back the end of file. The copies that dup2 makes for
    // the child do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return nullptr;
    }
    // Taken before the fork, so that the child can compare it with its parent's id later.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(log, 2);
        ::close_range(3, ~0u, 0);
        // The order matters: groups and group id are changed while the process still has the
        // privilege, which setuid gives up. With as_test_user the child keeps the identity of the
        // test process.
        if (::chdir(dir.c_str()) != 0 ||
            (!as_test_user &&
             (::setgroups(0, nullptr) != 0 || ::setgid(options_.gid) != 0 || ::setuid(options_.uid) != 0))) {
            ::_exit(126);
        }
        // After the change of user, which clears it: the child goes when the test process goes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the request; if it died before,
        // the child already has another parent and leaves by itself.
        if (::getppid() != parent) ::_exit(125);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (child < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return nullptr;
    }
    // The constructor is private and open to this class as a friend, so std::make_shared could not
    // call it.
    std::shared_ptr<SessionProcess> process(new SessionProcess);
    process->name_ = name;
    process->pid_ = child;
    process->stdin_fd_ = in[1];
    process->stdout_fd_ = out[0];
    return process;
}

std::shared_ptr<SessionProcess> WaylandSession::start(const std::string& name, const std::string& program,
                                                      const std::vector<std::string>& args) {
    auto process = launch(name, program, args, {});
    // Only a weak reference is kept: the caller owns the program, and dropping the last pointer
    // ends it.
    if (process) started_.push_back(process);
    return process;
}

// The command line nests three programs: setpriv changes the user, env clears the environment,
// enters the runtime directory and sets the variables, then the wanted program runs. env takes the
// first argument without "=" as the program, so the variables must come before it.
ProcessResult WaylandSession::run(const std::string& program, const std::vector<std::string>& args) const {
    // Through setpriv, so that run_process's capture of both streams serves here too.
    std::vector<std::string> full{"--reuid=" + std::to_string(options_.uid),
                                  "--regid=" + std::to_string(options_.gid),
                                  "--clear-groups",
                                  "env",
                                  "-i",
                                  "-C",
                                  runtime_dir_};
    const std::vector<std::string> env = environment();
    full.insert(full.end(), env.begin(), env.end());
    const std::string path = find_program(program);
    // An unknown program is passed on by its name, so that the failure shows in the result of the
    // run.
    full.push_back(path.empty() ? program : path);
    full.insert(full.end(), args.begin(), args.end());
    return run_process(find_program("setpriv"), full);
}

ProcessResult WaylandSession::swaymsg(const std::vector<std::string>& args) const { return run("swaymsg", args); }

// The copy keeps only the file name, so a second file of the same name replaces the first. An
// empty path cannot be copied and gives an empty result, which callers take as a failure.
std::string WaylandSession::reachable_copy(const std::string& path) const {
    const std::string copy = runtime_dir_ + "/" + std::filesystem::path(path).filename().string();
    std::error_code error;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error || ::chown(copy.c_str(), options_.uid, options_.gid) != 0 || ::chmod(copy.c_str(), 0755) != 0) return {};
    return copy;
}

std::vector<pid_t> WaylandSession::process_ids() const {
    std::vector<pid_t> ids;
    for (const auto& process : own_) ids.push_back(process->id());
    for (const auto& weak : started_) {
        // Programs whose last holder has let go of them no longer lock and are left out.
        if (auto process = weak.lock()) ids.push_back(process->id());
    }
    return ids;
}

// The name must be the one given at the start, as launch() builds the log's path from it. A
// program that has no log gives an empty text.
std::string WaylandSession::log(const std::string& name) const {
    const std::string path = runtime_dir_ + "/" + name + ".log";
    return exists(path) ? read_text(path) : std::string();
}

bool WaylandSession::start_sway() {
    const std::string config = runtime_dir_ + "/sway.conf";
    // No background program, no bar, no Xwayland: sway is the only process of the desktop.
    const std::string text =
        "swaybg_command -\n"
        "xwayland disable\n"
        "default_border none\n"
        "focus_follows_mouse no\n"
        "output " +
        std::string(kOutputName) + " mode " + options_.mode + " position 0 0 transform " + options_.transform + "\n";
    if (!write_owned(config, text, options_.uid, options_.gid)) {
        fail("cannot write the sway configuration");
        return false;
    }
    auto sway =
        launch("sway", "sway", {"-c", config},
               {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_HEADLESS_OUTPUTS=1"});
    if (!sway) {
        fail("cannot start sway");
        return false;
    }
    // Recorded before the waits, so that the destructor ends sway also when it does not become
    // ready.
    own_.push_back(sway);
    const auto deadline = Clock::now() + kStartLimit;
    // Both names are found by listing the directory, since sway chooses them itself. An exit is
    // checked first, so a crash is reported at once with its log instead of after the whole limit.
    while (wayland_display_.empty() || sway_socket_.empty()) {
        if (!sway->running()) {
            fail("sway exited at start: " + log("sway"));
            return false;
        }
        if (Clock::now() >= deadline) {
            fail("sway did not make its sockets in time: " + log("sway"));
            return false;
        }
        for (const std::string& entry : entries(runtime_dir_)) {
            // The lock file beside the socket shares its prefix: "wayland-1" is taken,
            // "wayland-1.lock" is not.
            if (entry.rfind("wayland-", 0) == 0 && entry.find(".lock") == std::string::npos) wayland_display_ = entry;
            if (entry.rfind("sway-ipc.", 0) == 0) sway_socket_ = runtime_dir_ + "/" + entry;
        }
        std::this_thread::sleep_for(kPoll);
    }
    wayland_socket_ = runtime_dir_ + "/" + wayland_display_;
    // The socket is there before the output: wait until sway lists it.
    for (;;) {
        // swaymsg finds this sway through SWAYSOCK, which environment() includes now that the
        // socket is known. The deadline is still the one set at launch.
        const ProcessResult outputs = swaymsg({"-t", "get_outputs", "-r"});
        if (outputs.exit_code == 0 && outputs.out.find(kOutputName) != std::string::npos) return true;
        if (Clock::now() >= deadline) {
            fail("sway shows no " + std::string(kOutputName) + ": " + outputs.err + log("sway"));
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// Asks the bus at least once, even when the timeout is zero or negative, as it can be when earlier
// services used up the time. A failed call prints no "boolean true" and is simply tried again.
bool WaylandSession::wait_for_bus_name(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const ProcessResult reply =
            run("dbus-send", {"--session", "--dest=org.freedesktop.DBus", "--type=method_call", "--print-reply",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        if (reply.out.find("boolean true") != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

bool WaylandSession::start_desktop_services() {
    // The bus starts nothing by itself (no service directories): every program on it is started
    // and ended here. Root, the test process, may connect beside the bus's owner.
    const std::string bus_socket = runtime_dir_ + "/bus";
    const std::string bus_config = runtime_dir_ + "/bus.conf";
    const std::string bus_text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" +
        bus_socket +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"root\"/>\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    const std::string xdpw_config = runtime_dir_ + "/xdpw.conf";
    const std::string xdpw_text =
        "[screencast]\noutput_name=" + std::string(kOutputName) + "\nmax_fps=60\nchooser_type=none\n";
    if (!write_owned(bus_config, bus_text, options_.uid, options_.gid) ||
        !write_owned(xdpw_config, xdpw_text, options_.uid, options_.gid)) {
        fail("cannot write the bus or portal configuration");
        return false;
    }
    auto bus = launch("dbus-daemon", "dbus-daemon",
                      {"--nofork", "--nopidfile", "--nosyslog", "--config-file=" + bus_config}, {});
    if (!bus) {
        fail("cannot start dbus-daemon");
        return false;
    }
    own_.push_back(bus);
    // One deadline serves the bus, PipeWire and every service below, so a slow start of one leaves
    // less time for the next.
    const auto deadline = Clock::now() + kStartLimit;
    while (!exists(bus_socket)) {
        if (!bus->running() || Clock::now() >= deadline) {
            fail("the session bus did not start: " + log("dbus-daemon"));
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    // Set once the socket exists; from here on environment() passes the address to each program
    // launched, and dbus-send needs it too.
    bus_address_ = "unix:path=" + bus_socket;

    auto pipewire = launch("pipewire", "pipewire", {}, {});
    if (!pipewire) {
        fail("cannot start pipewire");
        return false;
    }
    own_.push_back(pipewire);
    // The services below include a client of PipeWire, so its socket must be there before they
    // start.
    while (!exists(runtime_dir_ + "/pipewire-0")) {
        if (!pipewire->running() || Clock::now() >= deadline) {
            fail("pipewire did not start: " + log("pipewire"));
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    struct Service {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // The name that shows the service is ready; null means that nothing is waited for.
        const char* bus_name;
        bool as_test_user;
    };
    // The service runs as the session's user, who may be unable to read the library where it was
    // built.
    const std::string preload_copy = reachable_copy(xdpw_preload_library());
    if (preload_copy.empty()) {
        fail("cannot copy the xdpw preload library into the runtime directory");
        return false;
    }
    // Goes only into the environment of xdg-desktop-portal-wlr, so the other programs run without
    // the library.
    const std::string preload = "LD_PRELOAD=" + preload_copy;
    const Service services[] = {
        {"wireplumber", "wireplumber", {}, {}, nullptr, false},
        {"xdg-permission-store",
         "/usr/libexec/xdg-permission-store",
         {"--replace"},
         {},
         "org.freedesktop.impl.portal.PermissionStore",
         false},
        {"xdg-desktop-portal-wlr",
         "/usr/libexec/xdg-desktop-portal-wlr",
         {"-c", xdpw_config},
         {preload},
         "org.freedesktop.impl.portal.desktop.wlr",
         false},
        // The portal reads each caller's /proc/PID/root to tell sandboxed applications from
        // the host's: as the test process's user it can read the test process's (root in CI)
        // as well as those of the session's own programs.
        {"xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal", {}, {}, "org.freedesktop.portal.Desktop", true},
    };
    // Started in the order of the table, each waiting for its bus name before the next: the
    // permission store and the wlr backend are on the bus when xdg-desktop-portal starts.
    for (const Service& service : services) {
        auto process = launch(service.name, service.program, service.args, service.env, service.as_test_user);
        if (!process) {
            fail(std::string("cannot start ") + service.name);
            return false;
        }
        // Recorded before the wait for its name, so that it is ended also when that wait fails.
        own_.push_back(process);
        if (!service.bus_name) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!wait_for_bus_name(service.bus_name, left)) {
            fail(std::string(service.name) + " did not take " + service.bus_name + ": " + log(service.name));
            return false;
        }
    }
    return true;
}

std::string xdpw_preload_library() {
#ifdef VEILCAST_XDPW_PRELOAD
    // A configured path counts only while the file exists; otherwise the result is empty, which
    // find_programs() turns into a reason to skip.
    return exists(VEILCAST_XDPW_PRELOAD) ? VEILCAST_XDPW_PRELOAD : "";
#else
    return {};
#endif
}

}  // namespace veilcast::test
