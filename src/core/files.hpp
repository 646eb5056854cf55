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

Result<Bytes> read_file(const std::string& path);

// Who may read a file or directory that an operation creates. OwnerOnly gives 0600 files and
// 0700 directories on Linux; on Windows the user's default ACL applies either way.
enum class Privacy { Default, OwnerOnly };

// Creates or truncates `path`, writes everything and flushes it to the disk before returning.
Status write_file(const std::string& path, ByteView data, Privacy privacy);

// Appends with one write call (so concurrent appenders never split a record); the file is opened
// for this call only, created when missing, with read, write and delete sharing on Windows.
Status append_to_file(const std::string& path, std::string_view data, Privacy privacy);

// Renames `from` to `to`, replacing `to` atomically when it exists.
Status replace_file(const std::string& from, const std::string& to);

Status remove_file(const std::string& path);

// Creates the directory and its missing parents; existing directories are left as they are.
Status create_directories(const std::string& path, Privacy privacy);

}  // namespace veilcast
