#include <windows.h>

#include "shell/platform_modes.hpp"
#include "core/console.hpp"

namespace veilcast {

namespace {

HANDLE open_console(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

}  // namespace

void attach_parent_console() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output != nullptr && output != INVALID_HANDLE_VALUE) {
        // Handles given at start (a redirection, or the console companion veilcast.com, which
        // hands over its console's) stay as they are. Attaching to the parent's console as well
        // is what lets its Ctrl-C reach the console mode.
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            SetStdHandle(STD_INPUT_HANDLE, input);
            SetStdHandle(STD_OUTPUT_HANDLE, output);
            SetStdHandle(STD_ERROR_HANDLE, error);
        }
        return;
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (HANDLE out = open_console(L"CONOUT$"); out != INVALID_HANDLE_VALUE) {
        SetStdHandle(STD_OUTPUT_HANDLE, out);
        SetStdHandle(STD_ERROR_HANDLE, out);
    }
    if (HANDLE in = open_console(L"CONIN$"); in != INVALID_HANDLE_VALUE) SetStdHandle(STD_INPUT_HANDLE, in);
    // The parent already printed its prompt: start below it.
    write_stdout("\n");
}

}  // namespace veilcast
