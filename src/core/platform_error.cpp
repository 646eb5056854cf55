#include "core/platform_error.hpp"

#include <system_error>

#include "core/format.hpp"

namespace veilcast {

// The generic category reads the code as a POSIX errno value, not a Win32 one.
std::string errno_text(std::string_view what, int code) {
    return format("{}: {} (errno {})", what, std::generic_category().message(code), code);
}

}  // namespace veilcast
