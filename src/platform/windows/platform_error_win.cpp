#include <windows.h>
#include <winhttp.h>

#include <string_view>

#include "core/format.hpp"
#include "platform/windows/win32_error.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

// A message table's text for a code, without its trailing line break and full stop; empty when
// the table has none.
std::string table_message(DWORD code, HMODULE module) {
    wchar_t* buffer = nullptr;
    const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length)).value_or("");
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

// WinHTTP's codes that a download meets, by their names: the text when no table has one (Wine's
// winhttp.dll carries no messages).
std::string_view winhttp_code_name(DWORD code) {
    struct Named {
        DWORD code;
        std::string_view name;
    };
    static constexpr Named kNames[] = {
        {ERROR_WINHTTP_TIMEOUT, "ERROR_WINHTTP_TIMEOUT"},
        {ERROR_WINHTTP_INTERNAL_ERROR, "ERROR_WINHTTP_INTERNAL_ERROR"},
        {ERROR_WINHTTP_INVALID_URL, "ERROR_WINHTTP_INVALID_URL"},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, "ERROR_WINHTTP_NAME_NOT_RESOLVED"},
        {ERROR_WINHTTP_OPERATION_CANCELLED, "ERROR_WINHTTP_OPERATION_CANCELLED"},
        {ERROR_WINHTTP_CANNOT_CONNECT, "ERROR_WINHTTP_CANNOT_CONNECT"},
        {ERROR_WINHTTP_CONNECTION_ERROR, "ERROR_WINHTTP_CONNECTION_ERROR"},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "ERROR_WINHTTP_SECURE_CERT_CN_INVALID"},
        {ERROR_WINHTTP_SECURE_INVALID_CA, "ERROR_WINHTTP_SECURE_INVALID_CA"},
        {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
        {ERROR_WINHTTP_HEADER_NOT_FOUND, "ERROR_WINHTTP_HEADER_NOT_FOUND"},
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "ERROR_WINHTTP_INVALID_SERVER_RESPONSE"},
        {ERROR_WINHTTP_REDIRECT_FAILED, "ERROR_WINHTTP_REDIRECT_FAILED"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR"},
        {ERROR_WINHTTP_SECURE_INVALID_CERT, "ERROR_WINHTTP_SECURE_INVALID_CERT"},
        {ERROR_WINHTTP_SECURE_CERT_REVOKED, "ERROR_WINHTTP_SECURE_CERT_REVOKED"},
        {ERROR_WINHTTP_SECURE_FAILURE, "ERROR_WINHTTP_SECURE_FAILURE"},
        {ERROR_WINHTTP_AUTODETECTION_FAILED, "ERROR_WINHTTP_AUTODETECTION_FAILED"},
    };
    for (const Named& named : kNames) {
        if (named.code == code) return named.name;
    }
    return {};
}

// The system's message for a code; WinHTTP's own codes (12001 to 12199) have theirs in
// winhttp.dll, which is loaded whenever one of its calls gave the code.
std::string system_message(DWORD code) {
    const bool winhttp = code > WINHTTP_ERROR_BASE && code < WINHTTP_ERROR_BASE + 200;
    std::string text;
    if (winhttp) {
        if (HMODULE module = GetModuleHandleW(L"winhttp.dll")) text = table_message(code, module);
    }
    if (text.empty()) text = table_message(code, nullptr);
    if (text.empty() && winhttp) text = winhttp_code_name(code);
    if (text.empty()) text = "unknown error";
    return text;
}

}  // namespace

std::string win32_error_text(std::string_view what, std::uint32_t code) {
    return format("{}: {} (Win32 error {})", what, system_message(code), code);
}

std::string win32_code_text(std::uint32_t code) { return format("{} (Win32 error {})", system_message(code), code); }

// The unsigned cast prints -2147024891 as 0x80070005.
std::string hresult_text(std::string_view what, long hresult) {
    return format("{}: {} (HRESULT 0x{:08X})", what, system_message(static_cast<DWORD>(hresult)),
                  static_cast<std::uint32_t>(hresult));
}

}  // namespace veilcast
