#include "core/environment.hpp"
#include "core/files.hpp"
#include "core/platform_defaults.hpp"

namespace veilcast {

Result<std::string> platform_data_dir() {
    if (const auto appdata = env_var("APPDATA")) return path_join(*appdata, "veilcast");
    return Error{"APPDATA not set"};
}

// Windows names the machine through COMPUTERNAME alone.
std::optional<std::string> platform_host_name() { return std::nullopt; }

}  // namespace veilcast
