// Test helpers for the file system and the environment: a fresh directory removed at the end,
// and environment variables set for the length of a scope.
#pragma once

#include <optional>
#include <string>

namespace veilcast::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Sets (or with nullopt, unsets) a variable and restores the previous value on destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

void set_env(const char* name, const std::optional<std::string>& value);

// Whole-file helpers for assertions.
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// True when the Windows build runs under Wine (tests of facilities Wine lacks skip there).
bool running_under_wine();

}  // namespace veilcast::test
