// Standard streams through the Win32 handles, which attach_parent_console may replace after
// start-up (the C runtime's streams would not follow). A console gets UTF-16 so that accents
// show whatever its code page; a file or pipe gets the UTF-8 bytes.
#include <windows.h>

#include "core/console.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

void write_handle(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = widen(text);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

void write_stdout(std::string_view text) { write_handle(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_handle(STD_ERROR_HANDLE, text); }

}  // namespace veilcast
