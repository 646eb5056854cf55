// Fake vendor libraries in the test prefix: the test authority trusted on the machine, and files
// installed in (or beside) the system directory for the length of a scope.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace veilcast::test {

std::wstring system_directory();
std::wstring executable_directory();
std::wstring current_directory();
// A file of the fakes built for the tests, e.g. L"nvEncodeAPI64.signed.dll".
std::wstring fake_file(const std::wstring& name);
std::string utf8(const std::wstring& text);

// Adds the test authority to the machine's root store (once per process).
void trust_test_authority();

// The bytes of a signed file with one byte of its code changed.
std::vector<unsigned char> tampered(const std::wstring& path);

// A file put at `destination` and removed when the scope ends (a directory when `bytes` is
// empty and `as_directory` is set).
class InstalledFile {
public:
    InstalledFile(const std::wstring& destination, const std::vector<unsigned char>& bytes);
    InstalledFile(const std::wstring& destination, const std::wstring& source);
    static InstalledFile directory(const std::wstring& destination);
    ~InstalledFile();
    InstalledFile(InstalledFile&& other) noexcept;
    InstalledFile(const InstalledFile&) = delete;
    InstalledFile& operator=(const InstalledFile&) = delete;

    bool ok() const { return ok_; }
    const std::wstring& path() const { return path_; }

private:
    InstalledFile() = default;
    std::wstring path_;
    bool is_directory_ = false;
    bool ok_ = false;
};

std::vector<unsigned char> read_bytes(const std::wstring& path);

}  // namespace veilcast::test
