/*
 * Builds each log line once, so that standard output and the file carry the same time stamp, then
 * echoes it before looking for the data directory. Without a directory the echo is all that
 * remains.
 */
#include "core/log.hpp"

#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/files.hpp"
#include "core/format.hpp"

namespace veilcast {

std::string format_log_line(const LocalTime& time, std::string_view message) {
    return format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", time.year, time.month, time.day,
                  time.hour, time.minute, time.second, message);
}

void append_log_file(const std::string& dir, std::string_view line) {
    const std::string path = path_join(dir, kLogFileName);
    // Checked before the append, so the file may end up past the threshold by its last record. A
    // missing file has no size and skips the rotation.
    if (const auto size = file_size(path); size && *size > kLogRotationBytes) {
        (void)replace_file(path, path_join(dir, kOldLogFileName));
    }
    std::string record(line);
    record += '\n';
    (void)append_to_file(path, record, Privacy::OwnerOnly);
}

void log_line(std::string_view message) {
    const std::string line = format_log_line(local_time_now(), message);
    std::string echo = line;
    echo += '\n';
    write_stdout(echo);
    const auto dir = data_dir();
    if (!dir) return;
    append_log_file(*dir, line);
}

}  // namespace veilcast
