#include <windows.h>

#include "video/service.hpp"

// Missing from the MinGW headers; the value from the Windows documentation.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace veilcast {

void sleep_backoff_slice() {
    constexpr DWORD kSliceMs = 100;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        Sleep(kSliceMs);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(kSliceMs) * 10'000;  // relative, in 100 ns units
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) ||
        WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) {
        Sleep(kSliceMs);
    }
    CloseHandle(timer);
}

}  // namespace veilcast
