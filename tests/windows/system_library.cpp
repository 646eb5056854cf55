// Installing the fake vendor libraries in the Wine prefix's system directory.
#include "windows/system_library.hpp"

#include <wincrypt.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/windows/wide.hpp"

namespace veilcast::test {

std::wstring system_directory() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    // On success the length leaves out the terminating null, so it is the exact length of the
    // string.
    return std::wstring(buffer, length);
}

std::wstring executable_directory() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, length);
    // Cuts at the last separator of either kind: C:\t\a.exe gives C:\t, without a trailing
    // separator.
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring current_directory() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
    return std::wstring(buffer, length);
}

// The name may lead into a subdirectory, as authority\ca.der does below.
std::wstring fake_file(const std::wstring& name) { return widen(VEILCAST_FAKES_DIR) + L"\\" + name; }

// Text that narrow() cannot convert becomes an empty string.
std::string utf8(const std::wstring& text) { return narrow(text).value_or(std::string()); }

// A file that cannot be opened gives an empty vector and no error, which InstalledFile then turns
// into a false ok().
std::vector<unsigned char> read_bytes(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Takes the test authority out of the machine's root store again when the tests end (Wine keeps
// it all the same, in a prefix that is thrown away; a Windows machine must not keep it).
void distrust_test_authority() {
    const std::vector<unsigned char> der = read_bytes(fake_file(L"authority\\ca.der"));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) return;
    // This context is only the pattern to search with. The deletion needs the context that belongs
    // to the store, which CERT_FIND_EXISTING finds as the exact match.
    PCCERT_CONTEXT added = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (added) {
        if (PCCERT_CONTEXT found =
                CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added, nullptr)) {
            CertDeleteCertificateFromStore(found);  // frees `found`
        }
        CertFreeCertificateContext(added);
    }
    CertCloseStore(store, 0);
}

}  // namespace

void trust_test_authority() {
    // The static makes the first call do the work and later calls wait for it or skip it. A
    // failure is remembered too and not tried again.
    static const bool trusted = [] {
        const std::vector<unsigned char> der = read_bytes(fake_file(L"authority\\ca.der"));
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (!store) return false;
        // Replacing an existing entry lets the call succeed when an earlier run left the
        // certificate in the store.
        const BOOL added =
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(store, 0);
        // The removal is registered only after a successful add, so a process that added nothing
        // does not touch the store at its end.
        if (added) std::atexit(distrust_test_authority);
        return added != FALSE;
    }();
    (void)trusted;
}

// One bit is flipped and the length stays the same: in a file of 9000 bytes, byte 3000 changes. An
// unreadable file comes back empty.
std::vector<unsigned char> tampered(const std::wstring& path) {
    std::vector<unsigned char> bytes = read_bytes(path);
    // A third of the way in lies the code section, well before the signature at the end.
    if (!bytes.empty()) bytes[bytes.size() / 3] ^= 0x01;
    return bytes;
}

InstalledFile::InstalledFile(const std::wstring& destination, const std::vector<unsigned char>& bytes)
    : path_(destination) {
    std::ofstream out(std::filesystem::path(destination), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // An empty byte list counts as a failure, so that a source which could not be read shows in
    // ok().
    ok_ = static_cast<bool>(out) && !bytes.empty();
}

InstalledFile::InstalledFile(const std::wstring& destination, const std::wstring& source)
    : InstalledFile(destination, read_bytes(source)) {}

InstalledFile InstalledFile::directory(const std::wstring& destination) {
    InstalledFile file;
    file.path_ = destination;
    file.is_directory_ = true;
    // A directory that already exists makes this fail, and ok_ then stays false, so the destructor
    // leaves that directory alone.
    file.ok_ = CreateDirectoryW(destination.c_str(), nullptr) != FALSE;
    return file;
}

// The source loses its ok_, so a directory that has been moved from is not removed twice.
InstalledFile::InstalledFile(InstalledFile&& other) noexcept
    : path_(std::move(other.path_)), is_directory_(other.is_directory_), ok_(std::exchange(other.ok_, false)) {}

// A file is deleted whatever ok_ says, so that a partly written one goes too. RemoveDirectoryW
// removes only an empty directory, so files installed inside one must be destroyed before it, that
// is, declared after it.
InstalledFile::~InstalledFile() {
    if (path_.empty()) return;
    if (is_directory_) {
        if (ok_) RemoveDirectoryW(path_.c_str());
    } else {
        DeleteFileW(path_.c_str());
    }
}

}  // namespace veilcast::test
