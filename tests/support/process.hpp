// Runs a program to its end with its standard output and error captured (tests of the program
// as a user runs it: texts and exit codes).
#pragma once

#include <string>
#include <vector>

namespace veilcast::test {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// The child inherits this process's environment (use ScopedEnv around the call).
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args);

// The argument vector of execv for `program` and `args`, pointing into them (they must outlive
// it). Made before a fork: the child of a process with other threads must not allocate, or it
// may wait for ever on an allocator lock one of them held.
std::vector<char*> exec_argv(const std::string& program, const std::vector<std::string>& args);

}  // namespace veilcast::test
