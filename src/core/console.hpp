// Writes to the process's standard output and error. Each call is one write, so lines of
// concurrent threads never interleave inside a line. A missing or broken stream is ignored.
#pragma once

#include <string_view>

namespace veilcast {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace veilcast
