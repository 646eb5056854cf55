/*
 * Reads the system clock and splits it into local calendar fields, with full years and one-based
 * months.
 */
#include <ctime>

#include "core/local_time.hpp"

namespace veilcast {

LocalTime local_time_now() {
    const std::time_t seconds = std::time(nullptr);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace veilcast
