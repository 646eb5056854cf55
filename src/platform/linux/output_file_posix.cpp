/*
 * Writes an output file through a raw descriptor that travels as an intptr_t handle from open to
 * write to close; open and write failures return errno text with the path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform_error.hpp"
#include "video/output_file.hpp"

namespace veilcast {

Result<std::intptr_t> OutputFile::open_handle(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(errno_text(path, errno));
    return static_cast<std::intptr_t>(fd);
}

Status OutputFile::write_handle(std::intptr_t handle, const std::string& path, ByteView data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    // One write may take only part: if 6 of 10 bytes go, p advances 6 and left becomes 4. Empty
    // data succeeds without a call.
    while (left > 0) {
        const ssize_t written = ::write(static_cast<int>(handle), p, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(path, errno));
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

void OutputFile::close_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace veilcast
