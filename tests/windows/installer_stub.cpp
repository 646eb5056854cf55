// Stands in for the driver's installer in the elevated-run test: it leaves a mark in the data
// directory that the test gave it through the environment, and ends.
#include <windows.h>

int wmain() {
    wchar_t dir[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"VEILCAST_DATA_DIR", dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH - 16) return 1;
    lstrcatW(dir, L"\\stub-ran.txt");
    const HANDLE file = CreateFileW(dir, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(file);
    return 0;
}
