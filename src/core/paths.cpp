/*
 * Looks in the environment first, then asks the platform; data_dir can still return an error,
 * while host_name ends at a fixed name.
 */
#include "core/paths.hpp"

#include "core/environment.hpp"
#include "core/platform_defaults.hpp"

namespace veilcast {

Result<std::string> data_dir() {
    if (auto dir = env_var("VEILCAST_DATA_DIR")) return std::move(*dir);
    return platform_data_dir();
}

std::string host_name() {
    if (auto name = env_var("COMPUTERNAME")) return std::move(*name);
    if (auto name = platform_host_name()) return std::move(*name);
    return "PC";
}

}  // namespace veilcast
