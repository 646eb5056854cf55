/*
 * Returns the current local wall-clock time down to the second, without weekday or milliseconds.
 */
#include <windows.h>

#include "core/local_time.hpp"

namespace veilcast {

LocalTime local_time_now() {
    SYSTEMTIME time{};
    GetLocalTime(&time);
    return LocalTime{time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond};
}

}  // namespace veilcast
