#include <windows.h>

#include "core/environment.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

std::optional<std::string> env_var(const char* name) {
    const std::wstring wide_name = widen(name);
    // The first call reports the size including the terminator (1 for an empty value).
    const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    if (length >= needed) return std::nullopt;  // changed meanwhile by another thread
    value.resize(length);
    return narrow(value);
}

}  // namespace veilcast
