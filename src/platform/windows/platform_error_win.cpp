/*
 * Turns Win32 codes and HRESULTs into one-line error texts. Both public functions put the caller's
 * context first, then the system's message, then the raw code, which stays useful when the system
 * has no message.
 */
#include <windows.h>

#include "core/format.hpp"
#include "platform/windows/win32_error.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

// The system's message for a code, without its trailing line break and full stop.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the argument is really the address of the pointer, hence the cast;
    // LocalFree releases the result. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
    // arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length)).value_or("");
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "unknown error";
    return text;
}

}  // namespace

std::string win32_error_text(std::string_view what, std::uint32_t code) {
    return format("{}: {} (Win32 error {})", what, system_message(code), code);
}

// The unsigned cast prints -2147024891 as 0x80070005.
std::string hresult_text(std::string_view what, long hresult) {
    return format("{}: {} (HRESULT 0x{:08X})", what, system_message(static_cast<DWORD>(hresult)),
                  static_cast<std::uint32_t>(hresult));
}

}  // namespace veilcast
