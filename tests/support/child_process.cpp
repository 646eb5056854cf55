/*
 * Runs a program in the background with both output streams sent to one file in the object's own
 * temporary directory, which can be read while the child still writes. The Windows half keeps a
 * process handle, the POSIX half a process id. In both, wait() stores the exit code once the child
 * has ended, and the destructor relies on that stored code to decide whether there is still a
 * child to kill. The text polling at the end works on any file, such as a log the child writes.
 */
#include "support/child_process.hpp"

#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "support/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.hpp"
#include "support/windows_quote.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veilcast::test {

#ifdef _WIN32

namespace {

std::wstring quote(const std::wstring& arg) { return quote_windows_argument(arg); }

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    // TRUE makes the file handle inheritable; together with the inherit flag passed to
    // CreateProcessW it lets the child use the handle as its output.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE out = CreateFileW(widen(dir_.file("out.txt")).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Windows passes one command line rather than an argument array, so each part is quoted and
    // joined with spaces. It is a local, writable string because CreateProcessW may modify the
    // buffer.
    std::wstring command = quote(widen(program));
    for (const auto& arg : args) command += L" " + quote(widen(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    // The child has its own inherited copy by now. Closing ours before the check releases it on
    // the failure path too.
    CloseHandle(out);
    if (!started) throw std::runtime_error("CreateProcessW failed for " + program);
    CloseHandle(process.hThread);
    handle_ = process.hProcess;
    id_ = process.dwProcessId;
}

ChildProcess::~ChildProcess() {
    if (!exit_code_) {
        TerminateProcess(handle_, 99);
        WaitForSingleObject(handle_, 10000);
    }
    CloseHandle(handle_);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    if (WaitForSingleObject(handle_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(handle_, &code);
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

#else

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    // The path and the argument array are built before the fork, so the child needs no allocation
    // between fork and exec, where a lock held by another thread could hang it.
    const std::string out_path = dir_.file("out.txt");
    std::vector<char*> argv = exec_argv(program, args);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    // If the exec fails, the child leaves with 127, so a program that cannot start shows up as an
    // exit code from wait(), not as an exception here. _exit skips the exit handlers and stdio
    // buffers copied from the parent.
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::dup2(in, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    id_ = static_cast<unsigned long>(child);
}

ChildProcess::~ChildProcess() {
    // After wait() has reaped the child, its id may belong to another process, so a stored exit
    // code must prevent the kill. The waitpid after the kill leaves no zombie.
    if (!exit_code_) {
        ::kill(static_cast<pid_t>(id_), SIGKILL);
        int status = 0;
        ::waitpid(static_cast<pid_t>(id_), &status, 0);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped once only; later calls have to answer from the stored code.
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
        if (done == static_cast<pid_t>(id_)) {
            // A normal exit gives its own code, a signal gives 128 plus its number: SIGKILL, 9,
            // becomes 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // The deadline is tested after the poll, so a timeout of zero still looks once, which
        // running() depends on.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

#endif

bool wait_for_text(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The file may not exist yet when polling starts. It is read whole each time, so text
        // written in several pieces is found once complete.
        if (file_exists(path) && read_text(path).find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace veilcast::test
