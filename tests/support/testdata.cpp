/*
 * Joins a relative path to the test data directory, preferring the environment variable over the
 * compiled-in macro.
 */
#include "support/testdata.hpp"

#include "core/environment.hpp"
#include "core/files.hpp"

namespace veilcast::test {

std::string testdata_path(const std::string& relative) {
    std::string dir = env_var("VEILCAST_TESTDATA_DIR").value_or(VEILCAST_TESTDATA_DIR);
    return path_join(dir, relative);
}

}  // namespace veilcast::test
