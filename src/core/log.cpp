#include "core/log.hpp"

#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/files.hpp"
#include "core/format.hpp"

namespace veilcast {

std::string format_log_line(const LocalTime& time, std::string_view message) {
    return format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", time.year, time.month, time.day, time.hour, time.minute,
                  time.second, message);
}

void append_log_file(const std::string& dir, std::string_view line) { append_log_file(dir, line, local_time_now()); }

void append_log_file(const std::string& dir, std::string_view line, const LocalTime& now) {
    const std::string path = path_join(dir, kLogFileName);
    std::string record;
    if (const auto size = file_size(path); size && *size > kLogRotationBytes) {
        // A rotation that cannot rename (something else is at the old log's place) starts the
        // log again in place, so that it never grows without bound.
        if (Status rotated = replace_file(path, path_join(dir, kOldLogFileName)); !rotated) {
            if (Status emptied = truncate_file(path); !emptied) return;
            record = format_log_line(
                now, format("log: cannot rotate {}: {}; the log starts again", kLogFileName, rotated.error().message));
            record += '\n';
        }
    }
    record.append(line);
    record += '\n';
    (void)append_to_file(path, record, Privacy::OwnerOnly);
}

void log_line(std::string_view message) {
    const LocalTime time = local_time_now();
    const std::string line = format_log_line(time, message);
    std::string echo = line;
    echo += '\n';
    write_stdout(echo);
    const auto dir = data_dir();
    if (!dir) return;
    append_log_file(*dir, line, time);
}

}  // namespace veilcast
