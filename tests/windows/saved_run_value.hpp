// Keeps the user's own "veilcast" Run value (if any) out of the way of a test and puts it back
// afterwards, so tests of start with Windows never change a real machine's setting.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "shell/windows/autostart.hpp"

namespace veilcast::test {

class SavedRunValue {
public:
    SavedRunValue() {
        wchar_t buffer[2048] = {};
        DWORD size = sizeof buffer;
        if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, RRF_RT_REG_SZ, nullptr, buffer, &size) ==
            ERROR_SUCCESS) {
            saved_ = std::wstring(buffer);
        }
    }
    ~SavedRunValue() {
        remove_autostart();
        if (!saved_) return;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(saved_->c_str()),
                       static_cast<DWORD>((saved_->size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    SavedRunValue(const SavedRunValue&) = delete;
    SavedRunValue& operator=(const SavedRunValue&) = delete;

private:
    std::optional<std::wstring> saved_;
};

}  // namespace veilcast::test
