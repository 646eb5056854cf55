// settings.txt in the data directory: "key=value" lines, read one key at a time and replaced
// whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veilcast {

inline constexpr std::string_view kSettingsFileName = "settings.txt";

// The value of the first "key=" line of settings.txt, trimmed; nothing when absent or unreadable.
std::optional<std::string> read_setting(std::string_view key);

// Replaces settings.txt with `contents` (written to a new temporary beside it and renamed over,
// so a crash never leaves half a file); errors are ignored.
void replace_settings_file(std::string_view contents);

}  // namespace veilcast
