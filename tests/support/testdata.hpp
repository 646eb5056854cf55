// Paths of the independent test vectors (Wycheproof, protocol known answers).
#pragma once

#include <string>

namespace veilcast::test {

// VEILCAST_TESTDATA_DIR from the environment when set, else the directory fixed at build time.
std::string testdata_path(const std::string& relative);

}  // namespace veilcast::test
