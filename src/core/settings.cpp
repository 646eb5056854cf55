#include "core/settings.hpp"

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"

namespace veilcast {

std::string read_settings_file() {
    const auto dir = data_dir();
    if (!dir) return {};
    const std::string path = path_join(*dir, kSettingsFileName);
    auto contents = read_file(path, kMaxSettingsBytes);
    if (!contents) {
        // A missing file is the first run; anything else is worth a line, once per read.
        if (file_exists(path)) log_line(format("settings: {}; the defaults apply", contents.error().message));
        return {};
    }
    return std::string(contents->begin(), contents->end());
}

std::optional<std::string> setting_value(std::string_view all, std::string_view key) {
    if (!is_valid_utf8(all)) return std::nullopt;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < all.size()) line.remove_suffix(1);
        line = trim_unicode(line);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            return std::string(trim_unicode(line.substr(key.size() + 1)));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> read_setting(std::string_view key) { return setting_value(read_settings_file(), key); }

void replace_settings_file(std::string_view contents) {
    const auto dir = data_dir();
    if (!dir) return;
    // A new temporary each time, never a stale one or a link, then renamed over.
    (void)write_file_atomically(path_join(*dir, kSettingsFileName), path_join(*dir, "settings.tmp"), as_bytes(contents),
                                Privacy::OwnerOnly);
}

}  // namespace veilcast
