// Start with Windows in the user's Run key, for real in the registry.
#include "shell/windows/autostart.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "windows/saved_run_value.hpp"

namespace veilcast {

namespace {

// Toggles the autostart entry and compares the outcome with what the registry holds. run_value
// reads the entry back directly and checks its type and terminating NUL; write_value plants one as
// if typed by hand. Each test creates a SavedRunValue before it touches the entry.
std::optional<std::wstring> run_value() {
    wchar_t buffer[2048] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, RRF_RT_ANY, &type, buffer, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size % sizeof(wchar_t), 0u);
    EXPECT_EQ(buffer[size / sizeof(wchar_t) - 1], L'\0');  // stored with its NUL
    return std::wstring(buffer);
}

void write_value(const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminating NUL, as REG_SZ requires.
    RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

}  // namespace

TEST(Autostart, ToggleWritesTheQuotedPathThenRemovesIt) {
    test::SavedRunValue saved;
    // A leftover entry would turn the first toggle into a removal.
    remove_autostart();
    ASSERT_FALSE(autostart_enabled());
    toggle_autostart();
    EXPECT_TRUE(autostart_enabled());
    wchar_t own[1024] = {};
    GetModuleFileNameW(nullptr, own, 1024);
    EXPECT_EQ(run_value(), L"\"" + std::wstring(own) + L"\"");
    toggle_autostart();
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(run_value(), std::nullopt);
}

TEST(Autostart, AValueWrittenByHandCounts) {
    test::SavedRunValue saved;
    // Another path with an argument still counts as enabled: the entry's presence decides, not its
    // text.
    write_value(L"C:\\elsewhere\\veilcast.exe --console");
    EXPECT_TRUE(autostart_enabled());
    toggle_autostart();  // removes it
    EXPECT_FALSE(autostart_enabled());
}

}  // namespace veilcast
