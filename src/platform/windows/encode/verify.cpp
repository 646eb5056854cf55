// Verified loading: the system directory's copy of a library, accepted only when WinTrust
// verifies its signature (embedded first, then a catalog by SHA-256, then by the default hash).
#include "platform/windows/encode/verify.hpp"

#include <softpub.h>
#include <wintrust.h>

#include <vector>

#include "core/format.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

std::string utf8(const std::wstring& text) { return narrow(text).value_or(std::string()); }

WINTRUST_DATA trust_data() {
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    return data;
}

// Verifies, then always closes the state data the verification kept; true when it returned 0.
bool verify_and_close(LONG(WINAPI* verify_trust)(HWND, GUID*, void*), WINTRUST_DATA& data) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result == 0;
}

LONG WINAPI system_verify_trust(HWND window, GUID* action, void* data) { return WinVerifyTrust(window, action, data); }

std::wstring upper_hex(const std::vector<BYTE>& bytes) {
    static constexpr wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(bytes.size() * 2);
    for (const BYTE byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

LONG verify_held_file_signature(HANDLE file, const std::wstring& path, TrustVerifier verify_trust) {
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = path.c_str();
    file_info.hFile = file;
    WINTRUST_DATA data = trust_data();
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    TrustVerifier verify = verify_trust != nullptr ? verify_trust : system_verify_trust;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
}

bool check_embedded_signature(const std::wstring& path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data = trust_data();
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    return verify_and_close(system_verify_trust, data);
}

const CatalogFunctions& system_catalog_functions() {
    static const CatalogFunctions functions = [] {
        CatalogFunctions f;
        // wintrust.dll is linked, so it is loaded already; the lookup only finds the entries
        // that MinGW's import library lacks.
        const HMODULE wintrust = GetModuleHandleW(L"wintrust.dll");
        if (!wintrust) return f;
        f.acquire_context2 = reinterpret_cast<decltype(f.acquire_context2)>(
            reinterpret_cast<void*>(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2")));
        f.calc_hash2 = reinterpret_cast<decltype(f.calc_hash2)>(
            reinterpret_cast<void*>(GetProcAddress(wintrust, "CryptCATAdminCalcHashFromFileHandle2")));
        f.enum_catalog = CryptCATAdminEnumCatalogFromHash;
        f.catalog_info = CryptCATCatalogInfoFromContext;
        f.release_catalog_context = CryptCATAdminReleaseCatalogContext;
        f.release_context = CryptCATAdminReleaseContext;
        f.verify_trust = system_verify_trust;
        return f;
    }();
    return functions;
}

bool check_catalog_signature(const std::wstring& path, bool use_sha256) {
    return check_catalog_signature_with(system_catalog_functions(), path, use_sha256);
}

bool check_catalog_signature_with(const CatalogFunctions& f, const std::wstring& path, bool use_sha256) {
    if (!f.acquire_context2 || !f.calc_hash2 || !f.enum_catalog || !f.catalog_info || !f.release_catalog_context ||
        !f.release_context || !f.verify_trust) {
        return false;
    }
    HCATADMIN admin = nullptr;
    if (!f.acquire_context2(&admin, nullptr, use_sha256 ? L"SHA256" : nullptr, nullptr, 0)) return false;

    bool trusted = false;
    {
        const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD size = 0;
        if (static_cast<bool>(file)) f.calc_hash2(admin, file.get(), &size, nullptr, 0);
        if (static_cast<bool>(file) && size > 0 && size <= 64) {
            std::vector<BYTE> hash(size, 0);
            if (f.calc_hash2(admin, file.get(), &size, hash.data(), 0) && size == hash.size()) {
                if (HCATINFO catalog = f.enum_catalog(admin, hash.data(), size, 0, nullptr)) {
                    CATALOG_INFO info{};
                    info.cbStruct = sizeof(info);
                    if (f.catalog_info(catalog, &info, 0)) {
                        const std::wstring tag = upper_hex(hash);
                        WINTRUST_CATALOG_INFO member{};
                        member.cbStruct = sizeof(member);
                        member.dwCatalogVersion = 0;
                        member.pcwszCatalogFilePath = info.wszCatalogFile;
                        member.pcwszMemberTag = tag.c_str();
                        member.pcwszMemberFilePath = path.c_str();
                        member.hMemberFile = file.get();
                        member.pbCalculatedFileHash = hash.data();
                        member.cbCalculatedFileHash = size;
                        member.hCatAdmin = admin;
                        WINTRUST_DATA data = trust_data();
                        data.dwUnionChoice = WTD_CHOICE_CATALOG;
                        data.pCatalog = &member;
                        trusted = verify_and_close(f.verify_trust, data);
                    }
                    f.release_catalog_context(admin, catalog, 0);
                }
            }
        }
    }
    f.release_context(admin, 0);
    return trusted;
}

Result<std::wstring> verify_library_in(const std::wstring& directory, std::string_view name,
                                       const SignatureChecks& checks) {
    const std::wstring path = directory + L"\\" + widen(name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return make_error(format("{} not found", utf8(path)));
    }
    if (checks.embedded(path)) return path;
    if (checks.catalog(path, true)) return path;
    if (checks.catalog(path, false)) return path;
    return make_error(format("{}: invalid or missing signature, refusing to load it", utf8(path)));
}

Result<std::wstring> verify_system_library(std::string_view name) {
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return make_error("GetSystemDirectoryW failed");
    return verify_library_in(std::wstring(directory, length), name, SignatureChecks{});
}

}  // namespace veilcast
