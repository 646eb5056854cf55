// The data directory made safe to use at start-up: created owner-only, never a symbolic link
// itself nor holding one in place of a file of the program's own, and narrowed to the owner
// where an older version, a copy or a umask left it wider (said in one log line).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veilcast {

// Creates `dir` with its missing parents (0700), refuses it when it is a symbolic link, and
// refuses a symbolic link at the place of any of `files` or of the log and settings files.
// Then makes `dir` and each of `files` owner-only, logging "made owner-only: <path> (was 0755),
// ..." when something changed. Errors name the path.
Status prepare_data_directory(const std::string& dir, std::initializer_list<std::string_view> files);

}  // namespace veilcast
