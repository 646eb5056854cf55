// File-system operations on UTF-8 paths, implemented per platform. Errors carry the path and the
// platform's own text. Log, settings and the paired-headset store are built on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace veilcast {

// "dir" + separator + "name" ('\' on Windows, '/' elsewhere); an empty dir gives just the name.
std::string path_join(std::string_view dir, std::string_view name);

std::optional<std::uint64_t> file_size(const std::string& path);
bool file_exists(const std::string& path);

// Reads a whole regular file. Anything else (a FIFO, a device, a directory) is refused with
// "<path>: not a regular file" without waiting on it: the open never blocks.
Result<Bytes> read_file(const std::string& path);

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
Status write_file_atomically(const std::string& path, const std::string& temporary, ByteView data,
                             Privacy privacy);

// Appends with one write call (so concurrent appenders never split a record); the file is opened
// for this call only, created when missing, with read, write and delete sharing on Windows.
// Only a regular file is appended to; the open never blocks.
Status append_to_file(const std::string& path, std::string_view data, Privacy privacy);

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
// wider and cannot be narrowed is an error naming the path. Windows: the user's profile ACL
// already limits access, nothing is changed.
Result<std::optional<Tightened>> restrict_to_owner(const std::string& path);

}  // namespace veilcast
