#include "platform/windows/library_loading.hpp"

#include <delayimp.h>

#include <string>

#include "core/format.hpp"
#include "core/log.hpp"
#include "platform/windows/win32_error.hpp"

namespace {

// A delay-loaded library or function that the system lacks: the call cannot go on. The end is
// the fatal-error exit (one "error: " line, exit code 1) rather than an unexplained crash; code
// that calls into a library some editions lack tests it first (system_library_present).
[[noreturn]] void end_for_missing(const std::string& what, DWORD error) {
    veilcast::log_line("error: " + veilcast::win32_error_text(what, error));
    ExitProcess(1);
}

// Every delay-loaded library by its name from the system directory, whatever the process's
// search order (this also holds for a call made before restrict_library_loading). A library
// missing there ends here: the helper would otherwise try the usual search order itself.
FARPROC WINAPI delay_load_notify(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
    HMODULE library = LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) end_for_missing(veilcast::format("loading {}", info->szDll), GetLastError());
    return reinterpret_cast<FARPROC>(library);
}

FARPROC WINAPI delay_load_failure(unsigned notification, PDelayLoadInfo info) {
    if (info == nullptr) return nullptr;
    const std::string dll = info->szDll != nullptr ? info->szDll : "?";
    if (notification == dliFailLoadLib) end_for_missing("loading " + dll, info->dwLastError);
    if (notification == dliFailGetProc) {
        const std::string function = info->dlp.fImportByName && info->dlp.szProcName != nullptr
                                         ? std::string(info->dlp.szProcName)
                                         : veilcast::format("#{}", info->dlp.dwOrdinal);
        end_for_missing(function + " in " + dll, info->dwLastError);
    }
    return nullptr;
}

}  // namespace

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = delay_load_notify;
PfnDliHook __pfnDliFailureHook2 = delay_load_failure;
}

namespace veilcast {

void restrict_library_loading() {
    // A failure is ignored: the delay-load hook still takes the system directory.
    (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool system_library_present(const wchar_t* name) {
    if (GetModuleHandleW(name) != nullptr) return true;
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

}  // namespace veilcast
