// Start at login on Linux: an XDG autostart entry, veilcast.desktop in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart), whose Exec starts this program in its default mode (the tray). The
// entry counts as ours only when its Exec line names this program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veilcast {

inline constexpr std::string_view kAutostartFileName = "veilcast.desktop";

// The entry's path; none without XDG_CONFIG_HOME (absolute) and HOME.
std::optional<std::string> autostart_entry_path();

// The entry's text for the program at `exe` (quoted and escaped as desktop entries want).
std::string autostart_entry_text(std::string_view exe);

// Whether the entry at `path` is there and starts `exe`.
bool autostart_entry_ours(const std::string& path, std::string_view exe);

// Writes the entry (replacing one that is not ours), or removes ours when it is there.
Status toggle_autostart_entry(const std::string& path, std::string_view exe);
// Removes the entry when it is ours.
void remove_autostart_entry(const std::string& path, std::string_view exe);

// The running program's path (/proc/self/exe); empty when it cannot be read.
std::string linux_exe_path();

}  // namespace veilcast
