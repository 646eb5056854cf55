/*
 * Reads an environment variable, giving nullopt both when it is unset and when it is not valid
 * UTF-8.
 */
#include <cstdlib>

#include "core/environment.hpp"
#include "core/strings.hpp"

namespace veilcast {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace veilcast
