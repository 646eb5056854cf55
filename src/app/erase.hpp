// Erasing the program's own data: the paired headsets (in memory and their file), then the
// files the program writes in the data directory, then the directory itself when nothing else
// is left in it. Files that the program did not create are left where they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/control.hpp"
#include "core/paths.hpp"

namespace veilcast {

// The names the program may leave in its data directory (files, and the installer's folder).
const std::vector<std::string_view>& program_data_names();

// Empties the store under its lock and deletes its file, then removes every name above from
// `dir` and `dir` itself when it is empty. Errors are ignored: what can go, goes.
void erase_program_data(ControlState& state, const std::string& dir);

}  // namespace veilcast
