#include <windows.h>

#include "platform/windows/unique_handle.hpp"
#include "video/service.hpp"

// Missing from the MinGW headers; the value from the Windows documentation.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace veilcast {

void sleep_backoff_slice() {
    constexpr DWORD kSliceMs = 100;
    const UniqueHandle timer(
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
    if (!timer) {
        Sleep(kSliceMs);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(kSliceMs) * 10'000;  // relative, in 100 ns units
    if (!SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE) ||
        WaitForSingleObject(timer.get(), INFINITE) != WAIT_OBJECT_0) {
        Sleep(kSliceMs);
    }
}

}  // namespace veilcast
