#include <unistd.h>

#include "core/environment.hpp"
#include "core/files.hpp"
#include "core/platform_defaults.hpp"
#include "core/strings.hpp"

namespace veilcast {

Result<std::string> platform_data_dir() {
    // An empty XDG_DATA_HOME counts as unset, as the XDG base directory rules say.
    if (const auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty()) return path_join(*xdg, "veilcast");
    if (const auto home = env_var("HOME"); home && !home->empty()) {
        return path_join(path_join(*home, ".local/share"), "veilcast");
    }
    return Error{"HOME not set"};
}

std::optional<std::string> platform_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0' || !is_valid_utf8(name)) {
        return std::nullopt;
    }
    return std::string(name);
}

}  // namespace veilcast
