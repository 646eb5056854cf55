#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/environment.hpp"
#include "core/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.hpp"
#else
#include <unistd.h>

#include <cstdlib>
#endif

namespace veilcast::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<unsigned> sequence{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
    const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
    const auto pid = static_cast<unsigned long>(::getpid());
#endif
    const fs::path base =
        fs::temp_directory_path() / ("veilcast-test-" + std::to_string(pid) + "-" + std::to_string(stamp) + "-" +
                                     std::to_string(sequence.fetch_add(1)));
    fs::create_directories(base);
    path_ = base.string();
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_join(path_, name); }

void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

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
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace veilcast::test
