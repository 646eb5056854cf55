// Writes to the process's standard output and error. Each call is one write, so lines of
// concurrent threads never interleave inside a line. A missing or broken stream is ignored.
#pragma once

#include <string_view>

namespace veilcast {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Calls `stop` for every console control event (Ctrl-C, Ctrl-Break, closing the console; SIGINT
// and SIGTERM on Linux), in place of ending the process. `stop` must be safe in a signal
// handler. A failure to register is ignored.
void install_console_stop_handler(void (*stop)());

}  // namespace veilcast
