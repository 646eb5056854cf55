// Texts for platform error codes: the system's own message followed by the code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veilcast {

// "what: <strerror> (errno N)"
std::string errno_text(std::string_view what, int code);

}  // namespace veilcast
