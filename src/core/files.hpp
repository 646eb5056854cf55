// File-system operations on UTF-8 paths, implemented per platform. Errors carry the path and the
// platform's own text. Log, settings and the paired-headset store are built on these.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace veilcast {

// "dir" + separator + "name" ('\' on Windows, '/' elsewhere); an empty dir gives just the name.
std::string path_join(std::string_view dir, std::string_view name);

// The size of a regular file; nothing for anything else (a link, which is never followed,
// included).
std::optional<std::uint64_t> file_size(const std::string& path);
// Whether anything is at `path` (a link counts as itself, wherever it points).
bool file_exists(const std::string& path);
// Whether `path` is a symbolic link (Windows: any reparse point, a junction included).
bool is_symbolic_link(const std::string& path);

// The error of an operation refused because `path` is a symbolic link:
// "<path>: a symbolic link, refused".
Error symbolic_link_refused(const std::string& path);

// Reads a whole regular file, never through a symbolic link. Anything else (a FIFO, a device,
// a directory) is refused with "<path>: not a regular file" without waiting on it: the open
// never blocks. A file larger than `max_size` is refused by its size before anything is read,
// with "<path>: larger than <max_size> bytes".
Result<Bytes> read_file(const std::string& path, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// Who may read a file or directory that an operation creates. OwnerOnly gives 0600 files and
// 0700 directories on Linux; on Windows the user's default ACL applies either way.
enum class Privacy { Default, OwnerOnly };

// Creates or truncates `path`, writes everything and flushes it to the disk before returning.
Status write_file(const std::string& path, ByteView data, Privacy privacy);

// Writes a secret or a file about to be renamed into place: whatever `path` names is removed
// first (a stale file, or a link, never what the link points to), then the file is created
// exclusively, never through a link, with the privacy's access from its first byte (OwnerOnly:
// 0600), written and flushed. On failure nothing is left at `path`.
Status write_new_file(const std::string& path, ByteView data, Privacy privacy);

// Replaces `path` with `data`: write_new_file to `temporary` (beside `path`), then an atomic
// rename over it. On failure the temporary is removed and `path` is left as it was.
Status write_file_atomically(const std::string& path, const std::string& temporary, ByteView data, Privacy privacy);

// Appends with one write call (so concurrent appenders never split a record); the file is opened
// for this call only, created when missing, with read, write and delete sharing on Windows.
// Only a regular file is appended to, never through a symbolic link; the open never blocks.
Status append_to_file(const std::string& path, std::string_view data, Privacy privacy);

// Empties an existing regular file in place (never through a symbolic link, never blocking).
Status truncate_file(const std::string& path);

// Renames `from` to `to`, replacing `to` atomically when it exists.
Status replace_file(const std::string& from, const std::string& to);

Status remove_file(const std::string& path);

// Creates the directory and its missing parents; existing directories are left as they are.
Status create_directories(const std::string& path, Privacy privacy);

// What restrict_to_owner changed: the path and its permissions before (0755, 0644 ...).
struct Tightened {
    std::string path;
    std::uint32_t old_mode = 0;
};

// Linux: an existing directory that others may use is set to 0700, a file to 0600, and the old
// mode is given back; nothing when it was already owner-only or does not exist. A mode that is
// wider and cannot be narrowed is an error naming the path. The mode is changed on an open
// descriptor of what was checked, never through a link: a symbolic link is refused
// (symbolic_link_refused), and so is a wide special file ("<path>: not a regular file").
// Windows: the user's profile ACL already limits access, nothing is changed; a reparse point is
// refused the same way.
Result<std::optional<Tightened>> restrict_to_owner(const std::string& path);

}  // namespace veilcast
