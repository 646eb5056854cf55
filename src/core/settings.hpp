// settings.txt in the data directory: "key=value" lines, read one key at a time and replaced
// whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veilcast {

inline constexpr std::string_view kSettingsFileName = "settings.txt";

// settings.txt is never larger than this: a larger file is refused by its size.
inline constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

// The contents of settings.txt; empty when it is missing or cannot be read (one log line
// "settings: <error>; the defaults apply" unless it is missing: a link, a special file, a file
// above kMaxSettingsBytes).
std::string read_settings_file();

// The value of the first "key=" line of `contents`, trimmed; nothing when absent or when the
// contents are not UTF-8.
std::optional<std::string> setting_value(std::string_view contents, std::string_view key);

// setting_value of the file read now.
std::optional<std::string> read_setting(std::string_view key);

// Replaces settings.txt with `contents` (written to a new temporary beside it and renamed over,
// so a crash never leaves half a file); errors are ignored.
void replace_settings_file(std::string_view contents);

}  // namespace veilcast
