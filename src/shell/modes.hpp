// The program after its process set-up: parse the arguments, report argument errors (exit 2),
// run the chosen mode, and turn an error that reaches here into the fatal log line (exit 1).
#pragma once

#include <string>
#include <vector>

#include "app/cli.hpp"
#include "core/error.hpp"

namespace veilcast {

// `args` excludes the program path. Returns the process exit code.
int run_program(const std::vector<std::string>& args);

// The console and test modes, once the console is attached.
Status run_console_or_test_mode(const RunMode& mode, const ServiceConfig& config);

}  // namespace veilcast
