/*
 * Reads and replaces the settings file without caching: each read_setting call loads the whole
 * file again, so it sees the latest replacement.
 */
#include "core/settings.hpp"

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"

namespace veilcast {

std::optional<std::string> read_setting(std::string_view key) {
    const auto dir = data_dir();
    if (!dir) return std::nullopt;
    const auto contents = read_file(path_join(*dir, kSettingsFileName));
    if (!contents) return std::nullopt;
    const std::string_view all(reinterpret_cast<const char*>(contents->data()), contents->size());
    // One malformed byte anywhere discards the whole file, since the trimming below expects valid
    // UTF-8.
    if (!is_valid_utf8(all)) return std::nullopt;
    std::size_t start = 0;
    // The last line needs no line feed: end becomes the size, and start then moves past it, ending
    // the loop.
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < all.size()) line.remove_suffix(1);
        line = trim_unicode(line);
        // The '=' must follow the key directly: "lang" matches "lang= fr", giving "fr", but not
        // "language=fr" or "lang =fr". "lang=" gives an empty string, not nothing.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            return std::string(trim_unicode(line.substr(key.size() + 1)));
        }
        start = end + 1;
    }
    return std::nullopt;
}

void replace_settings_file(std::string_view contents) {
    const auto dir = data_dir();
    if (!dir) return;
    // A new temporary each time, never a stale one or a link, then renamed over.
    (void)write_file_atomically(path_join(*dir, kSettingsFileName), path_join(*dir, "settings.tmp"),
                                as_bytes(contents), Privacy::OwnerOnly);
}

}  // namespace veilcast
