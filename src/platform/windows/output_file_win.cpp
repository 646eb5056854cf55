#include <windows.h>

#include "platform/windows/win32_error.hpp"
#include "platform/windows/wide.hpp"
#include "video/output_file.hpp"

namespace veilcast {

Result<std::intptr_t> OutputFile::open_handle(const std::string& path) {
    HANDLE file =
        CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return make_error(win32_error_text(path, GetLastError()));
    return reinterpret_cast<std::intptr_t>(file);
}

Status OutputFile::write_handle(std::intptr_t handle, const std::string& path, ByteView data) {
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) {
            return make_error(win32_error_text(path, GetLastError()));
        }
        p += written;
        left -= written;
    }
    return {};
}

void OutputFile::close_handle(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace veilcast
