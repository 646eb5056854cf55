// Texts for platform error codes: the system's own message followed by the code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veilcast {

// "what: <strerror> (errno N)"
std::string errno_text(std::string_view what, int code);

#ifdef _WIN32
// "what: <system message> (Win32 error N)"
std::string win32_error_text(std::string_view what, std::uint32_t code);
// "what: <system message> (HRESULT 0x8007000E)"
std::string hresult_text(std::string_view what, long hresult);
#endif

}  // namespace veilcast
