/*
 * Starts a private Xvfb server as a child process and holds it for the life of the object. The
 * constructor walks a fixed range of display numbers, passes over those with a lock file or
 * socket, and hands each other one to start_on until a server listens. Only then are pid_ and
 * display_ set and DISPLAY pointed at the server, which run relies on when it starts X tools. The
 * destructor undoes this in reverse: DISPLAY first, then the server.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/environment.hpp"

namespace veilcast::test {

namespace {

// Display numbers far above the ones desktops and CI runners usually take.
constexpr int kFirstDisplay = 200;
// Numbers 200 to 299 are tried.
constexpr int kDisplayTries = 100;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The last entry has no colon after it, so end is clamped to the size and the next start lies past
// it, which ends the loop. A tool that is not found comes back as its bare name, and the attempt
// to run it reports the failure.
std::string find_in_path(const std::string& tool) {
    const std::string path = env_var("PATH").value_or("/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + tool;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return tool;
}

// True once the child ended (reaped), false while it runs.
bool ended(pid_t pid) {
    // A child can be reaped once: after a true result a further call would return false, so
    // callers stop asking then.
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra_args) {
    // Starting at an offset taken from the process id keeps parallel test processes apart: pid
    // 12345 begins at 245, goes up to 299 and wraps to 200.
    const int offset = static_cast<int>(::getpid() % kDisplayTries);
    for (int i = 0; i < kDisplayTries; ++i) {
        const int number = kFirstDisplay + (offset + i) % kDisplayTries;
        if (exists("/tmp/.X" + std::to_string(number) + "-lock") ||
            exists("/tmp/.X11-unix/X" + std::to_string(number))) {
            continue;
        }
        if (start_on(number, screen, extra_args)) {
            env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
            return;
        }
    }
    // A failed start has left its own reason, which says more than this one.
    if (error_.empty()) error_ = "no free X display number for Xvfb";
}

bool Xvfb::start_on(int number, const std::string& screen, const std::vector<std::string>& extra_args) {
    const std::string program = find_in_path("Xvfb");
    const std::string display = ":" + std::to_string(number);
    std::vector<std::string> args{display, "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Built before the fork, so that the child has only system calls left to make.
    std::vector<char*> argv = exec_argv(program, args);
    const pid_t child = ::fork();
    if (child < 0) {
        error_ = "fork failed";
        return false;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The socket appears once the server listens; a server that lost the race for the number
    // exits instead.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the socket, because a server that won the same number would have created
        // that socket while this child exited.
        if (ended(child)) {
            error_ = "Xvfb " + display + " exited at start";
            return false;
        }
        if (exists(socket)) {
            pid_ = child;
            display_ = display;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    error_ = "Xvfb " + display + " did not start in time";
    return false;
}

Xvfb::~Xvfb() {
    env_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (!ended(pid_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProcessResult Xvfb::run(const std::string& tool, const std::vector<std::string>& args) const {
    return run_process(find_in_path(tool), args);
}

}  // namespace veilcast::test
