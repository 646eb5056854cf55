/*
 * Writes console text straight to the standard output and error descriptors, unbuffered, until all
 * of it is out or the stream fails.
 */
#include <unistd.h>

#include <cerrno>

#include "core/console.hpp"

namespace veilcast {

namespace {

void write_fd(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // closed pipe or no stream: the text is dropped
        // A pipe can take part of the text; the loop resumes behind it.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_fd(STDERR_FILENO, text); }

}  // namespace veilcast
