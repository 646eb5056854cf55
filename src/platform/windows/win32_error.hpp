// Texts for Windows error codes: the system's own message followed by the code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windows/win32_error.hpp"

namespace veilcast {

// "what: <system message> (Win32 error N)"
std::string win32_error_text(std::string_view what, std::uint32_t code);
// "<system message> (Win32 error N)"
std::string win32_code_text(std::uint32_t code);
// "what: <system message> (HRESULT 0x8007000E)"
std::string hresult_text(std::string_view what, long hresult);

}  // namespace veilcast
