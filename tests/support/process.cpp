/*
 * Starts a child process with its output and error streams going to two files in a temporary
 * directory, waits for it to end, and reads both files back into the result. Files take output of
 * any length without a reader running beside the child, where a full pipe would block it. The
 * Windows and POSIX branches share this plan and differ in how they pass arguments and report the
 * exit code.
 */
#include "support/process.hpp"

#include <stdexcept>

#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.hpp"
#include "support/windows_quote.hpp"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veilcast::test {

std::vector<char*> exec_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // Two more than the arguments, for the program in front and the null that ends the list: two
    // arguments give four entries.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

#ifdef _WIN32

namespace {

std::wstring quote(const std::wstring& arg) { return quote_windows_argument(arg); }

// The TRUE makes the handle inheritable; without it the child could not use the handle as its
// output.
HANDLE inheritable_file(const std::string& path) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir;
    const std::string out_path = dir.file("out.txt");
    const std::string err_path = dir.file("err.txt");
    HANDLE out = inheritable_file(out_path);
    HANDLE err = inheritable_file(err_path);
    // Windows passes one command line instead of a list, so each part is quoted for the child to
    // split it back into the same arguments.
    std::wstring command = quote(widen(program));
    for (const auto& arg : args) command += L" " + quote(widen(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    // With no application name given, the program is taken from the first quoted part.
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    // The child has inherited its own handles, so these are closed whether or not it started,
    // ahead of the throw and of the reading.
    CloseHandle(out);
    CloseHandle(err);
    if (!started) throw std::runtime_error("CreateProcessW failed for " + program);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ProcessResult{static_cast<int>(code), read_text(out_path), read_text(err_path)};
}

#else

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir;
    const std::string out_path = dir.file("out.txt");
    const std::string err_path = dir.file("err.txt");
    std::vector<char*> argv = exec_argv(program, args);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    // The child makes only system calls here. If execv returns, it leaves with 127 through _exit,
    // which skips destructors; TempDir's would delete the directory the parent is about to read.
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(in, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, which is then taken up again.
    while (::waitpid(child, &status, 0) < 0) {}
    // A child ended by a signal is reported as a shell does: signal 9 gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ProcessResult{code, read_text(out_path), read_text(err_path)};
}

#endif

}  // namespace veilcast::test
