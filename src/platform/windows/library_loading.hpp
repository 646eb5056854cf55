// Where libraries come from. The program imports only the system's known DLLs, which Windows
// always takes from its own directory; every other library is delay-loaded and, through the
// delay-load hook here, loaded by name from the system directory only, so that a copy planted
// beside the program (a Downloads folder) is never run.
#pragma once

#include <windows.h>

namespace veilcast {

// The process-wide restriction, first thing in main: libraries loaded by name come from the
// system directory only.
void restrict_library_loading();

// Whether the system directory holds `name` (loads it from there): the test before the first
// call into a library that some editions lack (Media Foundation on Windows N).
bool system_library_present(const wchar_t* name);

}  // namespace veilcast
