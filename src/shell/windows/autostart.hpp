// Start with Windows: the value "veilcast" in the user's Run key, holding the executable's full
// path between double quotation marks. Failures are silent.
#pragma once

#include <string>

namespace veilcast {

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValueName = L"veilcast";

// The value exists (whatever it holds: one written by hand counts).
bool autostart_enabled();
// Deletes the value when it exists, else writes it.
void toggle_autostart();
void remove_autostart();

// The running executable's full path; empty when it cannot be read.
std::wstring exe_path_wide();

}  // namespace veilcast
