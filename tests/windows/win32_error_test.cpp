// Error texts of the platform: WinHTTP's codes read from winhttp.dll's own table, with the code's
// name where the module has no table; system codes from the system's table.
#include "platform/windows/win32_error.hpp"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

std::string module_table_text(HMODULE module, DWORD code) {
    wchar_t buffer[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
                                        buffer, 512, nullptr);
    return length > 0 ? narrow(std::wstring_view(buffer, length)).value_or("") : std::string();
}

}  // namespace

TEST(Win32ErrorText, WinHttpCodesCarryWinHttpsOwnMessageOrTheirName) {
    HMODULE winhttp = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(winhttp, nullptr);
    struct Case {
        DWORD code;
        const char* name;
    };
    for (const Case& c : {Case{ERROR_WINHTTP_NAME_NOT_RESOLVED, "ERROR_WINHTTP_NAME_NOT_RESOLVED"},
                          Case{ERROR_WINHTTP_CANNOT_CONNECT, "ERROR_WINHTTP_CANNOT_CONNECT"},
                          Case{ERROR_WINHTTP_TIMEOUT, "ERROR_WINHTTP_TIMEOUT"},
                          Case{ERROR_WINHTTP_SECURE_FAILURE, "ERROR_WINHTTP_SECURE_FAILURE"}}) {
        const std::string text = win32_error_text("WinHttpSendRequest", c.code);
        EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
        EXPECT_NE(text.find(" (Win32 error " + std::to_string(c.code) + ")"), std::string::npos) << text;
        std::string own = module_table_text(winhttp, c.code);
        while (!own.empty() && (own.back() == '\n' || own.back() == '\r' || own.back() == ' ' || own.back() == '.')) {
            own.pop_back();
        }
        // Windows: the module's text; Wine's winhttp.dll has no table: the code's name.
        const std::string expected = own.empty() ? std::string(c.name) : own;
        EXPECT_EQ(text, "WinHttpSendRequest: " + expected + " (Win32 error " + std::to_string(c.code) + ")");
    }
    FreeLibrary(winhttp);
}

TEST(Win32ErrorText, SystemCodesKeepTheSystemsMessage) {
    const std::string text = win32_error_text("CreateFileW", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(text.rfind("CreateFileW: ", 0), 0u);
    EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
    EXPECT_NE(text.find("(Win32 error 2)"), std::string::npos) << text;
    EXPECT_EQ(win32_code_text(0x20001234u).find("unknown error"), 0u);  // no table knows it
}

}  // namespace veilcast
