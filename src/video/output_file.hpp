// A file written from its start through an 8 KiB buffer: the bench's encoded stream and the
// snapshot's bitmap. It is created or truncated, and others may read, write and delete it while
// it is open (Windows sharing; POSIX files always allow it). Errors carry the path and the
// system's text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace veilcast {

inline constexpr std::size_t kOutputFileBuffer = 8192;

class OutputFile {
public:
    static Result<OutputFile> create(const std::string& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    // Closes the file; what is still buffered is written first, its error dropped (call flush to
    // learn of it).
    ~OutputFile();

    Status write(ByteView data);
    Status flush();
    const std::string& path() const { return path_; }

private:
    // Platform: the open handle, writing all of a buffer, closing.
    static Result<std::intptr_t> open_handle(const std::string& path);
    static Status write_handle(std::intptr_t handle, const std::string& path, ByteView data);
    static void close_handle(std::intptr_t handle);

    OutputFile(std::intptr_t handle, std::string path);
    void close();

    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
    std::string path_;
    Bytes buffer_;
};

}  // namespace veilcast
