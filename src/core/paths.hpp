// Where the program keeps its files, and the name it gives the machine.
#pragma once

#include <string>

#include "core/error.hpp"

namespace veilcast {

// VEILCAST_DATA_DIR unchanged when set; otherwise the platform's per-user folder + "veilcast".
Result<std::string> data_dir();
// COMPUTERNAME when set and valid text; otherwise the platform's name for the machine or "PC".
std::string host_name();

}  // namespace veilcast
