// Verified loading of vendor libraries: a library is used only from the Windows system directory
// and only when Windows' own trust check accepts its Authenticode signature, embedded in the file
// or through a system catalog. No certificate or list of our own is kept.
#pragma once

#include <windows.h>
#include <wincrypt.h>  // WIN32_LEAN_AND_MEAN leaves it out; the catalog header needs it
#include <mscat.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veilcast {

// The full path of `name` (e.g. "nvEncodeAPI64.dll") in the system directory, or one of the texts
// "GetSystemDirectoryW failed", "{path} not found", "{path}: invalid or missing signature,
// refusing to load it".
Result<std::wstring> verify_system_library(std::string_view name);

// True when WinVerifyTrust accepts the file's embedded signature.
bool check_embedded_signature(const std::wstring& path);

// WinVerifyTrust's verdict (0: accepted) on the embedded signature of the file behind `file`,
// an open handle (so the file checked is the one held, whatever `path` names by then), with the
// settings of every check here: no user interface, no revocation check, and retrieval from the
// cache only, so a check never reaches the network. `verify_trust` stands in for WinVerifyTrust
// in tests.
using TrustVerifier = LONG(WINAPI*)(HWND, GUID*, void*);
LONG verify_held_file_signature(HANDLE file, const std::wstring& path, TrustVerifier verify_trust = nullptr);
// True when a system catalog holds the file's hash (SHA-256, or the system's default algorithm)
// and WinVerifyTrust accepts that catalog's signature for it.
bool check_catalog_signature(const std::wstring& path, bool use_sha256);

// The checks verify_system_library makes, in their order; tests replace them.
struct SignatureChecks {
    bool (*embedded)(const std::wstring& path) = check_embedded_signature;
    bool (*catalog)(const std::wstring& path, bool use_sha256) = check_catalog_signature;
};
Result<std::wstring> verify_library_in(const std::wstring& directory, std::string_view name,
                                       const SignatureChecks& checks);

// The WinTrust catalog calls: the two "2" functions are not in MinGW's import library and are
// looked up in wintrust.dll; tests hand in their own to follow the catalog branch, which Wine
// does not implement.
struct CatalogFunctions {
    BOOL(WINAPI* acquire_context2)(HCATADMIN*, const GUID*, const WCHAR*, const void*, DWORD) = nullptr;
    BOOL(WINAPI* calc_hash2)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD) = nullptr;
    HCATINFO(WINAPI* enum_catalog)(HCATADMIN, BYTE*, DWORD, DWORD, HCATINFO*) = nullptr;
    BOOL(WINAPI* catalog_info)(HCATINFO, CATALOG_INFO*, DWORD) = nullptr;
    BOOL(WINAPI* release_catalog_context)(HCATADMIN, HCATINFO, DWORD) = nullptr;
    BOOL(WINAPI* release_context)(HCATADMIN, DWORD) = nullptr;
    LONG(WINAPI* verify_trust)(HWND, GUID*, void*) = nullptr;
};
// The system's functions; a missing one stays null and makes every catalog check false.
const CatalogFunctions& system_catalog_functions();
bool check_catalog_signature_with(const CatalogFunctions& functions, const std::wstring& path, bool use_sha256);

}  // namespace veilcast
