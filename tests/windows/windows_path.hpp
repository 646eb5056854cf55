// A path of the build as Windows names it: under Wine a Unix path is on drive Z:, which
// ShellExecuteExW needs spelled out (Wine 10 does not resolve "/…" there; Wine 8 did).
#pragma once

#include <string>

#include "platform/windows/wide.hpp"

namespace veilcast::test {

inline std::wstring windows_path(const std::string& path) {
    std::wstring wide = widen(path);
    if (!wide.empty() && wide[0] == L'/') {
        for (wchar_t& c : wide) c = c == L'/' ? L'\\' : c;
        wide = L"Z:" + wide;
    }
    return wide;
}

}  // namespace veilcast::test
