// The local wall-clock time, for time stamps in the log.
#pragma once

namespace veilcast {

struct LocalTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

LocalTime local_time_now();

}  // namespace veilcast
