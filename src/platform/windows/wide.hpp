// UTF-8 <-> UTF-16 at Win32 calls: Windows wide strings are wchar_t (16-bit).
#pragma once

#include <string>
#include <string_view>

#include "core/strings.hpp"

namespace veilcast {

// Invalid UTF-8 becomes an empty string: no Win32 call should see half a name.
inline std::wstring widen(std::string_view text) {
    const auto wide = utf8_to_utf16(text);
    if (!wide) return {};
    return std::wstring(wide->begin(), wide->end());
}

inline std::optional<std::string> narrow(std::wstring_view text) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace veilcast
