#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "shell/single_instance.hpp"
#include "core/data_directory.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/platform_error.hpp"
#include "platform/linux/unique_fd.hpp"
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

// The lock file, opened without following a link and without waiting on a FIFO, kept only
// when it is a regular file of this user: a file planted by anyone else names no instance.
Result<UniqueFd> open_lock_file(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        const int code = errno;
        if (code == ELOOP && is_symbolic_link(path)) return symbolic_link_refused(path);
        return Error{errno_text("cannot open " + path, code)};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error{errno_text("cannot open " + path, errno)};
    if (!S_ISREG(info.st_mode)) return Error{path + ": not a regular file"};
    if (info.st_uid != ::geteuid()) return Error{path + ": owned by another user"};
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where /proc/PID/exe points, or nothing.
std::string executable_path(const std::string& proc_dir) {
    char buffer[4096];
    const ssize_t length = ::readlink((proc_dir + "/exe").c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// A process opened as a descriptor, so that a signal never reaches another one that took its
// number later; -1 where the kernel has no process descriptors.
int open_process(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool send_terminate(int process_fd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
    if (process_fd >= 0) return ::syscall(SYS_pidfd_send_signal, process_fd, SIGTERM, nullptr, 0) == 0;
#else
    (void)process_fd;
#endif
    return ::kill(pid, SIGTERM) == 0;
}

}  // namespace

Result<InstanceClaim> claim_single_instance() {
    auto dir = data_dir();
    if (!dir) return std::move(dir).take_error();
    // The directory is narrowed first, so nobody else can plant a lock in it meanwhile.
    if (Status prepared = prepare_data_directory(*dir, {kInstanceLockFileName}); !prepared) {
        return std::move(prepared).take_error();
    }
    const std::string path = path_join(*dir, kInstanceLockFileName);
    auto fd = open_lock_file(path, O_RDWR | O_CREAT);
    if (!fd) return std::move(fd).take_error();
    struct flock lock = whole_file_lock();
    if (::fcntl(fd->get(), F_SETLK, &lock) == 0) {
        // Held until the process ends: closing any descriptor of the file would drop the lock.
        (void)fd->release();
        return InstanceClaim::First;
    }
    const int code = errno;
    if (code == EACCES || code == EAGAIN) return InstanceClaim::AlreadyRunning;
    return Error{errno_text("cannot lock " + path, code)};
}

std::optional<pid_t> running_instance_pid() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    auto fd = open_lock_file(path_join(*dir, kInstanceLockFileName), O_RDONLY);
    if (!fd) return std::nullopt;
    struct flock query = whole_file_lock();
    const int asked = ::fcntl(fd->get(), F_GETLK, &query);
    if (asked != 0 || query.l_type == F_UNLCK || query.l_pid <= 0) return std::nullopt;
    return query.l_pid;
}

bool is_this_program(pid_t pid) {
    const std::string proc_dir = "/proc/" + std::to_string(pid);
    struct stat process {};
    if (::stat(proc_dir.c_str(), &process) != 0 || process.st_uid != ::geteuid()) return false;
    struct stat theirs {};
    struct stat ours {};
    if (::stat((proc_dir + "/exe").c_str(), &theirs) != 0 || ::stat("/proc/self/exe", &ours) != 0) return false;
    if (same_file(theirs, ours)) return true;
    // The program was replaced on the disk (an update) while the old one runs.
    const std::string mine = executable_path("/proc/self");
    return !mine.empty() && executable_path(proc_dir) == mine + " (deleted)";
}

bool request_instance_quit(pid_t pid) {
    const UniqueFd process(open_process(pid));
    // Checked after the process is held: a number reused meanwhile is refused by the check or
    // by the signal through the descriptor of the process that ended.
    if (!is_this_program(pid)) return false;
    return send_terminate(process.get(), pid);
}

}  // namespace veilcast
