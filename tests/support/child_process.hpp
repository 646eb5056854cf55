// A program started in the background with its standard output and error in files, for tests of
// a running instance: wait for a line, run other copies beside it, then wait for its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veilcast::test {

class ChildProcess {
public:
    // The child inherits this process's environment; standard input is empty.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    // Kills the child when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit code, or nothing when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running() { return !wait(std::chrono::milliseconds(0)); }
    unsigned long id() const { return id_; }
    std::string out() const { return read_text(dir_.file("out.txt")); }

private:
    TempDir dir_;
    unsigned long id_ = 0;
    void* handle_ = nullptr;  // the process handle on Windows
    std::optional<int> exit_code_;
};

// Polls `path` until it holds `needle` or the time runs out.
bool wait_for_text(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout);

}  // namespace veilcast::test
