// The one logging operation: a time-stamped line echoed to standard output and appended to
// "veilcast.log" in the data directory, rotated to "veilcast.old.log" past 1000000 bytes.
// It never fails: anything that goes wrong only loses the line in the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/local_time.hpp"

namespace veilcast {

inline constexpr std::uint64_t kLogRotationBytes = 1000000;
inline constexpr std::string_view kLogFileName = "veilcast.log";
inline constexpr std::string_view kOldLogFileName = "veilcast.old.log";

void log_line(std::string_view message);

// "YYYY-MM-DD HH:MM:SS message" (no line feed).
std::string format_log_line(const LocalTime& time, std::string_view message);

// Appends `line` and a line feed to the log of `dir` in one write, rotating first when the
// file is past the threshold. When the rotation cannot rename the file, the file is emptied and
// starts with the line "log: cannot rotate veilcast.log: <error>; the log starts again" stamped
// with `now`. Errors are swallowed.
void append_log_file(const std::string& dir, std::string_view line);
void append_log_file(const std::string& dir, std::string_view line, const LocalTime& now);

}  // namespace veilcast
