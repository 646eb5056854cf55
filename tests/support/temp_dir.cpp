/*
 * Gives tests directories of their own, scoped environment variables and text file access that
 * throws on failure. A directory's name holds the process id, a clock value and a counter, and on
 * POSIX systems the first TempDir of a process uses the id in such names to remove what ended
 * processes left. ScopedEnv saves the old value and puts it back through set_env, which changes
 * the environment of the whole process.
 */
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/environment.hpp"
#include "core/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.hpp"
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace veilcast::test {

namespace fs = std::filesystem;

namespace {

// The constructor writes this prefix and the sweep looks for it, with the process id right behind
// it in both places.
constexpr std::string_view kPrefix = "veilcast-test-";

#ifndef _WIN32
// A test process that was killed left its folders behind: those of processes that no longer
// exist are removed once, by the next test process to make one.
void remove_folders_of_ended_tests() {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        const std::string rest = name.substr(kPrefix.size());
        char* end = nullptr;
        // For "veilcast-test-4711-98765-0" the rest is "4711-98765-0"; parsing stops at the first
        // dash and gives 4711.
        const long pid = std::strtol(rest.c_str(), &end, 10);
        // Names without a number and a dash are left alone. Zero and negative ids are refused
        // because kill would take them as process groups.
        if (pid <= 0 || end == rest.c_str() || *end != '-') continue;
        // Signal 0 sends nothing and only tests whether the process exists. Failing for lack of
        // permission still means that it does, so ESRCH alone allows the removal.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}
#endif

}  // namespace

TempDir::TempDir() {
    static std::atomic<unsigned> sequence{0};
#ifndef _WIN32
    // A static is initialised once, even with several threads, so the sweep runs once per process
    // and before the first directory is made.
    static const bool swept = (remove_folders_of_ended_tests(), true);
    (void)swept;
#endif
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
    const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
    const auto pid = static_cast<unsigned long>(::getpid());
#endif
    // The counter keeps two directories apart when the clock gives both the same value.
    const fs::path base =
        fs::temp_directory_path() / (std::string(kPrefix) + std::to_string(pid) + "-" + std::to_string(stamp) + "-" +
                                     std::to_string(sequence.fetch_add(1)));
    fs::create_directories(base);
    path_ = base.string();
}

TempDir::~TempDir() {
    // A destructor must not throw, so a directory that cannot be removed is left behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Builds the path without creating the file.
std::string TempDir::file(const std::string& name) const { return path_join(path_, name); }

void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // A null value removes the variable. The widened temporaries live until the call returns.
    SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

// previous_ is read in the initialiser list, before the body changes the variable. Nested scopes
// for one name must end in reverse order to restore it.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), previous_(env_var(name)) {
    set_env(name, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_.c_str(), previous_); }

std::string read_text(const std::string& path) {
    auto contents = read_file(path);
    if (!contents) throw std::runtime_error(contents.error().message);
    return std::string(contents->begin(), contents->end());
}

void write_text(const std::string& path, const std::string& text) {
    auto written = write_file(path, as_bytes(text), Privacy::Default);
    if (!written) throw std::runtime_error(written.error().message);
}

bool running_under_wine() {
#ifdef _WIN32
    // The handle is not counted as a reference, so nothing is freed. Wine's ntdll exports this
    // extra function.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace veilcast::test
