// Environment variables as UTF-8 text. A variable whose value is not valid Unicode text is
// reported as absent.
#pragma once

#include <optional>
#include <string>

namespace veilcast {

std::optional<std::string> env_var(const char* name);

}  // namespace veilcast
