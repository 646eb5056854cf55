// What the platform contributes to the data directory and host name when the program's own
// environment variables are not set.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace veilcast {

// Windows: %APPDATA%\veilcast. Linux: $XDG_DATA_HOME/veilcast, else ~/.local/share/veilcast.
Result<std::string> platform_data_dir();
// The machine's own name when the platform has one beside COMPUTERNAME.
std::optional<std::string> platform_host_name();

}  // namespace veilcast
