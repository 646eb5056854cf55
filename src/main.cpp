// Entry point: process-wide set-up, then the program proper (app/modes).
#include <string>
#include <vector>

#include "shell/modes.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/library_loading.hpp"
#include "platform/windows/wide.hpp"

int wmain(int argc, wchar_t** argv) {
    // Libraries loaded by name come from the system directory only.
    veilcast::restrict_library_loading();

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(veilcast::narrow(argv[i]).value_or(std::string()));

    // Per-monitor DPI awareness (Windows 10 1703 and later); looked up so that older systems
    // and Wine, where it fails, simply carry on.
    using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    if (auto set_context = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
        set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }
    return veilcast::run_program(args);
}
#else
#include <malloc.h>

#include <csignal>

int main(int argc, char** argv) {
    // A closed output pipe must not end the program: writes then fail and are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocks of 128 KiB and more (pictures, x264's frames, output buffers) are mapped on their
    // own and given back when freed. glibc's default raises that threshold after each such free,
    // so a session's freed pictures stayed in the heap for the next ones: the idle host grew by
    // 9 to 26 MB per headset session (bench/session_memory.sh: 82, 92, 106 MB after three
    // sessions; with the fixed threshold 82.3, 82.4, 82.4 MB).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    return veilcast::run_program(args);
}
#endif
