// Stands in for the driver's installer in the elevated-run test: it leaves a mark in the data
// directory that the test gave it through the environment, and ends. The mark holds, one per
// line in UTF-16, its current directory and the names in that directory.
#include <windows.h>

#include <string>

int wmain() {
    wchar_t dir[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"VEILCAST_DATA_DIR", dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH - 16) return 1;
    lstrcatW(dir, L"\\stub-ran.txt");
    wchar_t current[MAX_PATH];
    if (GetCurrentDirectoryW(MAX_PATH, current) == 0) return 1;
    std::wstring mark = std::wstring(current) + L"\n";
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW((std::wstring(current) + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..") mark += name + L"\n";
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    const HANDLE file = CreateFileW(dir, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, mark.data(), static_cast<DWORD>(mark.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
    return 0;
}
