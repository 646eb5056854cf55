// One line of standard input, read a byte at a time straight from descriptor 0 so that nothing
// beyond the line is held in a buffer when the reading thread ends.
#include <unistd.h>

#include <cerrno>

#include "net/console_prompt.hpp"

namespace veilcast {

namespace {
constexpr std::size_t kMaxKept = 256;  // an answer is a word; the rest of a long line is read and dropped
}

std::optional<std::string> read_stdin_line() {
    std::string line;
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (!any) return std::nullopt;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxKept) line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace veilcast
