#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shell/single_instance.hpp"
#include "net/control.hpp"
#include "core/paths.hpp"
#include "platform/linux/unique_fd.hpp"
#include "core/files.hpp"
#include "core/platform_error.hpp"
#include "shell/linux/instance_lock.hpp"

namespace veilcast {

namespace {

struct flock whole_file_lock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

Result<InstanceClaim> claim_single_instance() {
    auto dir = data_dir();
    if (!dir) return std::move(dir).take_error();
    if (auto made = create_directories(*dir, Privacy::OwnerOnly); !made) return std::move(made).take_error();
    const std::string path = path_join(*dir, kInstanceLockFileName);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return Error{errno_text("cannot open " + path, errno)};
    struct flock lock = whole_file_lock();
    if (::fcntl(fd.get(), F_SETLK, &lock) == 0) {
        // Held until the process ends: closing any descriptor of the file would drop the lock.
        (void)fd.release();
        return InstanceClaim::First;
    }
    const int code = errno;
    if (code == EACCES || code == EAGAIN) return InstanceClaim::AlreadyRunning;
    return Error{errno_text("cannot lock " + path, code)};
}

std::optional<pid_t> running_instance_pid() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    const std::string path = path_join(*dir, kInstanceLockFileName);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct flock query = whole_file_lock();
    const int asked = ::fcntl(fd.get(), F_GETLK, &query);
    if (asked != 0 || query.l_type == F_UNLCK || query.l_pid <= 0) return std::nullopt;
    return query.l_pid;
}

}  // namespace veilcast
