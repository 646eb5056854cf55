/*
 * Reads, writes and deletes one value under the current user's Run key, which needs no elevation.
 * Each function opens the key with just the access it needs and closes it again, so no handle or
 * state is kept between calls.
 */
#include "shell/windows/autostart.hpp"

#include <windows.h>

namespace veilcast {

namespace {

// Null stands for any failure; otherwise the caller must close the key.
HKEY open_run_key(REGSAM access) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

}  // namespace

std::wstring exe_path_wide() {
    wchar_t buffer[1024] = {};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 1024);
    // A full buffer means a cut path: no path is better than a wrong one.
    if (length == 0 || length >= 1024) return {};
    return std::wstring(buffer, length);
}

bool autostart_enabled() {
    HKEY key = open_run_key(KEY_READ);
    if (key == nullptr) return false;
    // With no type, data or size asked for, the query only tells whether the value exists.
    const bool exists = RegQueryValueExW(key, kRunValueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}

void remove_autostart() {
    if (HKEY key = open_run_key(KEY_SET_VALUE)) {
        RegDeleteValueW(key, kRunValueName);
        RegCloseKey(key);
    }
}

void toggle_autostart() {
    if (autostart_enabled()) {
        remove_autostart();
        return;
    }
    HKEY key = open_run_key(KEY_SET_VALUE);
    if (key == nullptr) return;
    const std::wstring path = exe_path_wide();
    if (!path.empty()) {
        const std::wstring value = L"\"" + path + L"\"";
        // The size is in bytes and includes the terminating null: C:\v.exe has 8 characters, 10
        // with the quotation marks and 11 with the null, which makes 22 bytes.
        RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

}  // namespace veilcast
