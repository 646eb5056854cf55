#include "video/output_file.hpp"

#include <utility>

namespace veilcast {

Result<OutputFile> OutputFile::create(const std::string& path) {
    auto handle = open_handle(path);
    if (!handle) return std::move(handle).take_error();
    return OutputFile(*handle, path);
}

OutputFile::OutputFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {
    buffer_.reserve(kOutputFileBuffer);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // Writes out and closes the file held so far before its handle and buffer are replaced.
        close();
        handle_ = std::exchange(other.handle_, kClosed);
        path_ = std::move(other.path_);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

OutputFile::~OutputFile() { close(); }

void OutputFile::close() {
    if (handle_ == kClosed) return;
    (void)flush();
    close_handle(handle_);
    handle_ = kClosed;
}

Status OutputFile::write(ByteView data) {
    if (buffer_.size() + data.size() <= kOutputFileBuffer) {
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return {};
    }
    // The buffered bytes are older, so they must reach the file before the new data does.
    if (auto flushed = flush(); !flushed) return flushed;
    // What does not fit in the buffer goes out at once.
    if (data.size() >= kOutputFileBuffer) return write_handle(handle_, path_, data);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
}

Status OutputFile::flush() {
    if (buffer_.empty()) return {};
    Status written = write_handle(handle_, path_, buffer_);
    // Emptied after a failed write too, so a later flush or close does not send these bytes again.
    buffer_.clear();
    return written;
}

}  // namespace veilcast
