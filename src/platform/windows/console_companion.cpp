// veilcast.com: the console-subsystem companion of the GUI-subsystem veilcast.exe. cmd.exe and
// PowerShell find "veilcast.com" before "veilcast.exe" for a typed "veilcast", and they wait for
// a console program: this one starts veilcast.exe of its own folder with the same arguments,
// hands it the console (its standard handles, inherited), waits, and returns its exit code.
// The program attaches to that console itself, so Ctrl-C reaches its console mode; the
// companion ignores Ctrl-C and Ctrl-Break meanwhile and ends when the program ends.
// It depends on kernel32 only.
#include <windows.h>

#include <string>

namespace {

void write_error(const std::wstring& text) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"unknown error";
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    return text;
}

// This program's folder with its trailing separator; empty when the path cannot be read.
std::wstring own_folder() {
    std::wstring path(1024, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The arguments exactly as typed: the command line after the program name (which ends at the
// first blank, or at the closing quotation mark when it began with one) and the blanks after it.
const wchar_t* arguments_as_typed(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

// The console's Ctrl-C and Ctrl-Break are the program's to handle; closing the console is not
// held up.
BOOL WINAPI ignore_interrupt(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// Makes a standard handle inheritable so that the program receives it.
void pass_on(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
}

}  // namespace

int wmain() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    const std::wstring folder = own_folder();
    if (folder.empty()) {
        write_error(L"veilcast.com: cannot read its own path: " + system_message(GetLastError()) + L"\n");
        return 1;
    }
    const std::wstring program = folder + L"veilcast.exe";
    std::wstring command_line = L"\"" + program + L"\"";
    if (const wchar_t* arguments = arguments_as_typed(GetCommandLineW()); *arguments != L'\0') {
        command_line += L" ";
        command_line += arguments;
    }

    pass_on(STD_INPUT_HANDLE);
    pass_on(STD_OUTPUT_HANDLE);
    pass_on(STD_ERROR_HANDLE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    SetConsoleCtrlHandler(ignore_interrupt, TRUE);
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
        const DWORD code = GetLastError();
        write_error(L"veilcast.com: cannot start " + program + L": " + system_message(code) + L" (Win32 error " +
                    std::to_wstring(code) + L")\n");
        return 1;
    }
    CloseHandle(started.hThread);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD exit_code = 1;
    if (!GetExitCodeProcess(started.hProcess, &exit_code)) exit_code = 1;
    CloseHandle(started.hProcess);
    return static_cast<int>(exit_code);
}
