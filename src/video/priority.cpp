/*
 * Joins the names of failed steps into one log line; an empty list leaves the bare prefix.
 */
#include "video/priority.hpp"

namespace veilcast {

std::string priority_failure_line(const std::vector<std::string>& failed) {
    std::string line = "priority: could not set ";
    for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i > 0) line += ", ";
        line += failed[i];
    }
    return line;
}

}  // namespace veilcast
