// POSIX file operations for core/files.hpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/platform_error.hpp"
#include "platform/linux/unique_fd.hpp"

namespace veilcast {

namespace {

mode_t file_mode(Privacy privacy) { return privacy == Privacy::OwnerOnly ? 0600 : 0644; }
mode_t dir_mode(Privacy privacy) { return privacy == Privacy::OwnerOnly ? 0700 : 0755; }

Error path_error(const std::string& path, int code) { return Error{errno_text(path, code)}; }

Error not_regular(const std::string& path) { return Error{path + ": not a regular file"}; }

// Opens without blocking (a FIFO would wait for a peer) and without following a final
// symbolic link, and keeps the descriptor only when it names a regular file.
Result<UniqueFd> open_regular(const std::string& path, int flags, mode_t mode = 0) {
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        const int code = errno;
        if (code == ELOOP && is_symbolic_link(path)) return symbolic_link_refused(path);
        return path_error(path, code);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return path_error(path, errno);
    if (!S_ISREG(info.st_mode)) return not_regular(path);
    return fd;
}

// Closes a descriptor that was written, where the close itself can report a lost write.
Status close_written(UniqueFd& fd, const std::string& path) {
    if (::close(fd.release()) != 0) return path_error(path, errno);
    return {};
}

// Writes all bytes, retrying short writes and interruptions.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::string path_join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out.append(name);
    return out;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_symbolic_link(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

Result<Bytes> read_file(const std::string& path, std::uint64_t max_size) {
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) return std::move(fd).take_error();
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return path_error(path, errno);
    if (static_cast<std::uint64_t>(info.st_size) > max_size) {
        return Error{format("{}: larger than {} bytes", path, max_size)};
    }
    Bytes out;
    out.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return path_error(path, errno);
        }
        if (got == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (out.size() + static_cast<std::size_t>(got) > max_size) {
            return Error{format("{}: larger than {} bytes", path, max_size)};
        }
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

Status write_file(const std::string& path, ByteView data, Privacy privacy) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode(privacy)));
    if (!fd) return path_error(path, errno);
    if (!write_all(fd.get(), data.data(), data.size()) || ::fsync(fd.get()) != 0) {
        return path_error(path, errno);
    }
    return close_written(fd, path);
}

Status write_new_file(const std::string& path, ByteView data, Privacy privacy) {
    // unlink removes a link itself; O_EXCL then refuses anything that reappeared in between,
    // links included, so the bytes only ever land in a file created here with this mode.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path_error(path, errno);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(privacy)));
    if (!fd) return path_error(path, errno);
    Status written = write_all(fd.get(), data.data(), data.size()) && ::fsync(fd.get()) == 0
                         ? close_written(fd, path)
                         : Status(path_error(path, errno));
    if (!written) ::unlink(path.c_str());  // no partial secret is left behind
    return written;
}

Status append_to_file(const std::string& path, std::string_view data, Privacy privacy) {
    auto fd = open_regular(path, O_WRONLY | O_CREAT | O_APPEND, file_mode(privacy));
    if (!fd) return std::move(fd).take_error();
    // O_APPEND makes one write an atomic append; a short write is not retried so that a
    // second record can never land inside the first.
    const ssize_t written = ::write(fd->get(), data.data(), data.size());
    if (written != static_cast<ssize_t>(data.size())) return path_error(path, errno);
    return {};
}

Status truncate_file(const std::string& path) {
    auto fd = open_regular(path, O_WRONLY);
    if (!fd) return std::move(fd).take_error();
    if (::ftruncate(fd->get(), 0) != 0) return path_error(path, errno);
    return {};
}

Status replace_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return path_error(to, errno);
    return {};
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return path_error(path, errno);
    return {};
}

namespace {

Status create_tree(const std::string& path, Privacy privacy) {
    if (path.empty()) return {};
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return path_error(path, ENOTDIR);
    }
    const std::size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) {
        // Parents are created with the same privacy: they are folders of the program's own.
        if (auto parent = create_tree(path.substr(0, slash), privacy); !parent) return parent;
    }
    if (::mkdir(path.c_str(), dir_mode(privacy)) != 0 && errno != EEXIST) {
        return path_error(path, errno);
    }
    return {};
}

}  // namespace

Status create_directories(const std::string& path, Privacy privacy) {
    // The directory itself is never a link (its parents may be: a home folder moved elsewhere).
    if (is_symbolic_link(path)) return symbolic_link_refused(path);
    return create_tree(path, privacy);
}

Result<std::optional<Tightened>> restrict_to_owner(const std::string& path) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) {
        if (errno == ENOENT) return std::optional<Tightened>{};
        return path_error(path, errno);
    }
    if (S_ISLNK(seen.st_mode)) return symbolic_link_refused(path);
    const mode_t mode = seen.st_mode & 07777;
    const bool directory = S_ISDIR(seen.st_mode);
    const mode_t wanted = directory ? 0700 : 0600;
    if ((mode & ~wanted) == 0) return std::optional<Tightened>{};
    if (!directory && !S_ISREG(seen.st_mode)) return not_regular(path);
    // The mode changes on a descriptor of what was looked at: a link swapped in meanwhile is
    // not opened (O_NOFOLLOW), another file is told by its identity.
    UniqueFd fd(::open(path.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (!fd) {
        if (errno == ELOOP) return symbolic_link_refused(path);
        return Error{errno_text(format("{}: cannot open it to tighten its permissions", path), errno)};
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return path_error(path, errno);
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        return Error{path + ": replaced while its permissions were tightened"};
    }
    if (::fchmod(fd.get(), wanted) != 0) {
        return Error{
            errno_text(format("{}: cannot tighten its permissions from {:04o} to {:04o}", path, mode, wanted), errno)};
    }
    return std::optional<Tightened>{Tightened{path, static_cast<std::uint32_t>(mode)}};
}

}  // namespace veilcast
