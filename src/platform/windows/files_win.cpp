// Win32 file operations for core/files.hpp. Privacy has no effect here: files in the user's
// profile get the user's default ACL.
#include <windows.h>

#include "core/files.hpp"
#include "core/format.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/win32_error.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

Error path_error(const std::string& path, DWORD code) { return Error{win32_error_text(path, code)}; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

Error not_regular(const std::string& path) { return Error{path + ": not a regular file"}; }

// Pipes, consoles and devices open with CreateFileW too; only files on a disk are data.
bool is_disk_file(HANDLE file) { return GetFileType(file) == FILE_TYPE_DISK; }

bool is_reparse_point(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens the file itself, never what a link or junction names (FILE_FLAG_OPEN_REPARSE_POINT),
// and keeps it only when it is a plain file on a disk: a reparse point is refused as a link.
Result<UniqueHandle> open_disk_file(const std::string& path, DWORD access, DWORD disposition) {
    UniqueHandle file(CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return path_error(path, GetLastError());
    if (!is_disk_file(file.get())) return not_regular(path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return path_error(path, GetLastError());
    if (is_reparse_point(info.dwFileAttributes)) return symbolic_link_refused(path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return not_regular(path);
    return file;
}

// Writes every byte and flushes them to the disk; ERROR_SUCCESS or the failure's code.
DWORD write_all_and_flush(HANDLE file, ByteView data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        // A successful write of zero bytes counts as a failure, or the loop would never end.
        if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) {
            const DWORD code = GetLastError();
            // After such a write the last error may be ERROR_SUCCESS, which callers would read as
            // everything written.
            return code == ERROR_SUCCESS ? ERROR_WRITE_FAULT : code;
        }
        p += written;
        left -= written;
    }
    return FlushFileBuffers(file) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

// "C:\data" and "x" give "C:\data\x", while "C:/data/" keeps its own separator. The name is
// appended as it is, even if it is an absolute path.
std::string path_join(std::string_view dir, std::string_view name) {
    // Also keeps out.back() below from being called on an empty string.
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (!is_separator(out.back())) out += '\\';
    out.append(name);
    return out;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool file_exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_symbolic_link(const std::string& path) { return is_reparse_point(GetFileAttributesW(widen(path).c_str())); }

Result<Bytes> read_file(const std::string& path, std::uint64_t max_size) {
    auto file = open_disk_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) return std::move(file).take_error();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file->get(), &size)) return path_error(path, GetLastError());
    const Error too_large{format("{}: larger than {} bytes", path, max_size)};
    if (static_cast<std::uint64_t>(size.QuadPart) > max_size) return too_large;
    Bytes out;
    out.reserve(static_cast<std::size_t>(size.QuadPart));
    std::uint8_t buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file->get(), buffer, sizeof buffer, &got, nullptr)) {
            return path_error(path, GetLastError());
        }
        if (got == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (out.size() + got > max_size) return too_large;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

Status write_file(const std::string& path, ByteView data, Privacy) {
    const UniqueHandle file(
        CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return path_error(path, GetLastError());
    if (const DWORD code = write_all_and_flush(file.get(), data); code != ERROR_SUCCESS) {
        return path_error(path, code);
    }
    return {};
}

Status write_new_file(const std::string& path, ByteView data, Privacy) {
    const std::wstring wide = widen(path);
    // A stale file is deleted rather than truncated: truncation would keep its ACL and
    // attributes (a hidden or read-only one even refuses CREATE_ALWAYS). DeleteFileW removes a
    // link itself, and CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT never writes through one.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            (void)SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        }
        if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            return path_error(path, GetLastError());
        }
    }
    DWORD code = ERROR_SUCCESS;
    {
        const UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) return path_error(path, GetLastError());
        code = write_all_and_flush(file.get(), data);
    }
    if (code != ERROR_SUCCESS) {
        (void)DeleteFileW(wide.c_str());  // no partial secret is left behind
        return path_error(path, code);
    }
    return {};
}

Status append_to_file(const std::string& path, std::string_view data, Privacy) {
    auto file = open_disk_file(path, FILE_APPEND_DATA, OPEN_ALWAYS);
    if (!file) return std::move(file).take_error();
    DWORD written = 0;
    const BOOL ok = WriteFile(file->get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    if (!ok || written != data.size()) return path_error(path, GetLastError());
    return {};
}

Status truncate_file(const std::string& path) {
    auto file = open_disk_file(path, GENERIC_WRITE, OPEN_EXISTING);
    if (!file) return std::move(file).take_error();
    if (!SetEndOfFile(file->get())) return path_error(path, GetLastError());  // at offset 0
    return {};
}

Status replace_file(const std::string& from, const std::string& to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return path_error(to, GetLastError());
    }
    return {};
}

// A file that is already absent is reported as an error.
Status remove_file(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str())) return path_error(path, GetLastError());
    return {};
}

namespace {

// The missing parents of a directory: existing ones are taken as they are, links included.
Status create_parent_directories(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return path_error(path, ERROR_ALREADY_EXISTS);
    }
    return create_directories(path, Privacy::Default);
}

}  // namespace

Status create_directories(const std::string& path, Privacy) {
    if (path.empty()) return {};
    const std::wstring wide = widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // The directory itself is never a junction or a link (its parents may be).
    if (is_reparse_point(attributes)) return symbolic_link_refused(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return path_error(path, ERROR_ALREADY_EXISTS);
    }
    std::size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    const std::size_t slash = path.find_last_of("\\/", end > 0 ? end - 1 : 0);
    // Stop at a drive root ("C:") or a UNC prefix.
    if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':' && !is_separator(path[slash - 1])) {
        if (auto parent = create_parent_directories(path.substr(0, slash)); !parent) return parent;
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return path_error(path, GetLastError());
    }
    return {};
}

Result<std::optional<Tightened>> restrict_to_owner(const std::string& path) {
    if (is_symbolic_link(path)) return symbolic_link_refused(path);
    return std::optional<Tightened>{};
}

}  // namespace veilcast
