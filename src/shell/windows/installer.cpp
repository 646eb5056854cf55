// The gamepad driver's installer on Windows: WinHTTP download; the file written into a folder
// created for this run that only the user and the system can write, no link or junction on the
// way; the folder and the file held open (the file with read sharing only) from its second check
// to the end of its run; the Authenticode check of the held file; and the elevated start of the
// very file held, by the path the handle resolves to, from that folder.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <winhttp.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "app/gamepad_installer.hpp"
#include "core/paths.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "platform/windows/win32_error.hpp"
#include "peripherals/gamepad.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/encode/verify.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

constexpr DWORD kReadPiece = 65536;

struct InternetCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// WinHTTP's own error codes have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error(DWORD code) { return win32_code_text(code); }

Error failure_text(InstallerText id, Lang lang) { return Error{std::string(installer_text(id, lang))}; }
Error failure_text(InstallerText id, Lang lang, DWORD code) {
    return Error{format(installer_text(id, lang), winhttp_error(code))};
}

// The Authenticode signature embedded in the file, checked on the open handle itself.
Status check_embedded_signature(HANDLE file, const std::string& path) {
    const LONG verdict = verify_held_file_signature(file, widen(path));
    if (verdict != 0) return make_error(hresult_text("WinVerifyTrust", verdict));
    return {};
}

Status run_elevated_and_wait_real(const std::string& path, const std::string& folder, Lang lang) {
    // The shell may use COM for the start: the installer's thread is in a single-threaded apartment.
    const std::wstring wide_path = widen(path);
    const std::wstring wide_folder = widen(folder);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = wide_path.c_str();
    info.lpDirectory = wide_folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteExW(&info);
    const UniqueHandle process(started ? info.hProcess : nullptr);
    if (process) WaitForSingleObject(process.get(), INFINITE);
    if (!started) return failure_text(InstallerText::Cancelled, lang);
    return {};
}

Result<Bytes> read_held(HANDLE file, std::uint64_t limit) {
    Bytes bytes;
    std::array<std::uint8_t, kReadPiece> piece;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, piece.data(), kReadPiece, &got, nullptr)) {
            return make_error(win32_error_text("ReadFile", GetLastError()));
        }
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
        if (bytes.size() > limit) return bytes;  // already too long to match
    }
}

bool is_reparse_point(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes a folder and what it holds without ever following a link or junction inside it:
// those are removed themselves, never what they name.
void remove_tree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        (void)SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        (void)DeleteFileW(path.c_str());
        return;
    }
    if (!is_reparse_point(attributes)) {
        WIN32_FIND_DATAW entry{};
        const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
            } while (FindNextFileW(search, &entry));
            FindClose(search);
        }
    }
    (void)RemoveDirectoryW(path.c_str());  // a junction goes by itself
}
void remove_tree(const std::string& path) { remove_tree(widen(path)); }

Error file_error(const std::string& what, DWORD code) { return Error{win32_error_text(what, code)}; }

// The user's own security identifier as text ("S-1-5-21-...").
Result<std::wstring> current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return file_error("OpenProcessToken", GetLastError());
    const UniqueHandle token(raw);
    DWORD size = 0;
    (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return file_error("GetTokenInformation", GetLastError());
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return file_error("ConvertSidToStringSidW", GetLastError());
    }
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

// Creates `path` as a new folder (an existing one, or a link in its place, is an error) whose
// access list is set explicitly and inherits nothing: full access for this user and the system,
// none for anyone else, passed on to what is created inside.
Status create_private_directory(const std::string& path) {
    auto sid = current_user_sid();
    if (!sid) return std::move(sid).take_error();
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return file_error("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const BOOL created = CreateDirectoryW(widen(path).c_str(), &attributes);
    const DWORD code = GetLastError();
    LocalFree(descriptor);
    if (!created) return file_error(path, code);
    return {};
}

// Opens a folder or file itself, never what a link or junction in its place names, and refuses
// it when it is one.
Result<UniqueHandle> open_no_reparse(const std::string& path, DWORD access, DWORD share, bool folder) {
    UniqueHandle handle(CreateFileW(
        widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL), nullptr));
    if (!handle) return file_error(format("cannot open {}", path), GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) return file_error(path, GetLastError());
    if (is_reparse_point(info.dwFileAttributes)) return symbolic_link_refused(path);
    if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) {
        return Error{path + (folder ? ": not a folder" : ": not a regular file")};
    }
    return handle;
}

// The path the system resolves an open handle to, in the usual drive form ("C:\...").
Result<std::wstring> final_path(HANDLE handle, const std::string& what) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return file_error(format("GetFinalPathNameByHandleW ({})", what), GetLastError());
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Steps 3 to 9 once the bytes passed their first check: the outcome's failure, or success.
Status install_checked(const Bytes& bytes, const InstallerSource& source, const InstallerSteps& steps, Lang lang) {
    auto data = data_dir();
    if (!data) return std::move(data).take_error();
    if (is_symbolic_link(*data)) return symbolic_link_refused(*data);
    const std::string work = path_join(*data, kInstallerDirName);
    remove_tree(work);
    // A folder of this run: created here (it fails when anything took its place meanwhile),
    // writable by this user and the system only.
    if (auto created = create_private_directory(work); !created) return created;
    // The working directory goes on every path from here, after the file is let go.
    struct RemovedAtEnd {
        const std::string& dir;
        ~RemovedAtEnd() {
            // The installer's process ran in the folder: the system may let go of its current
            // directory a moment after the process is seen to end (Wine does), so the removal
            // is tried again for up to two seconds.
            for (int attempt = 0; attempt < 40; ++attempt) {
                remove_tree(dir);
                if (GetFileAttributesW(widen(dir).c_str()) == INVALID_FILE_ATTRIBUTES) return;
                Sleep(50);
            }
        }
    } removed_at_end{work};
    // Held without delete sharing until the end: the folder cannot be renamed, removed or
    // replaced by a junction while its file is checked and run.
    auto folder =
        open_no_reparse(work, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, true);
    if (!folder) return std::move(folder).take_error();
    auto folder_path = final_path(folder->get(), work);
    if (!folder_path) return std::move(folder_path).take_error();
    const std::string path = path_join(work, kInstallerFileName);
    if (auto written = write_new_file(path, bytes, Privacy::OwnerOnly); !written) return written;
    if (steps.after_write) steps.after_write(path);

    // From here until the run has ended nobody can write, rename or delete the file.
    auto held = open_no_reparse(path, GENERIC_READ, FILE_SHARE_READ, false);
    if (!held) return std::move(held).take_error();
    // What is started is the file held, by the path its handle resolves to: a name that leads
    // anywhere else by now (a link, a junction on the way) is refused.
    auto held_path = final_path(held->get(), path);
    if (!held_path) return std::move(held_path).take_error();
    const std::wstring start_path = *folder_path + L"\\" + widen(kInstallerFileName);
    if (!same_path(*held_path, start_path)) {
        log_line(format("gamepad driver install: the file held is {}, not {}", narrow(*held_path).value_or("?"),
                        narrow(start_path).value_or("?")));
        return failure_text(InstallerText::DiskCheckFailed, lang);
    }
    auto on_disk = read_held(held->get(), source.size);
    if (!on_disk) return std::move(on_disk).take_error();
    const Status signature =
        steps.check_signature ? steps.check_signature(path) : check_embedded_signature(held->get(), path);
    if (!signature) log_line("gamepad driver install: " + signature.error().message);
    if (check_installer(*on_disk, source) != InstallerCheck::Match || !signature) {
        return failure_text(InstallerText::DiskCheckFailed, lang);
    }
    const std::string start = narrow(start_path).value_or(path);
    const std::string start_folder = narrow(*folder_path).value_or(work);
    return steps.run_elevated_and_wait ? steps.run_elevated_and_wait(start)
                                       : run_elevated_and_wait_real(start, start_folder, lang);
}

}  // namespace

Result<Bytes> download_installer(const InstallerSource& source, Lang lang) {
    InternetHandle session(WinHttpOpen(L"veilcast", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return make_error("WinHttpOpen");
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    (void)WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));

    InternetHandle connection(WinHttpConnect(session.get(), widen(source.host).c_str(), source.port, 0));
    if (!connection) return failure_text(InstallerText::CannotConnect, lang);
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", widen(source.path).c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              source.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failure_text(InstallerText::RequestNotCreated, lang);
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return failure_text(InstallerText::SendFailed, lang, GetLastError());
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        return failure_text(InstallerText::NoResponse, lang, GetLastError());
    }
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
        return failure_text(InstallerText::NoStatus, lang, GetLastError());
    }
    if (status != 200) return make_error(format("HTTP {}", status));

    Bytes body;
    body.reserve(source.size + 1);
    std::array<std::uint8_t, kReadPiece> piece;
    for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), piece.data(), kReadPiece, &got)) {
            return failure_text(InstallerText::ReadFailed, lang, GetLastError());
        }
        if (got == 0) return body;
        body.insert(body.end(), piece.begin(), piece.begin() + got);
        // One byte more than the pinned size still reaches the digest check, which refuses it.
        if (body.size() > source.size + 1) return failure_text(InstallerText::TooLarge, lang);
    }
}

InstallOutcome install_gamepad_driver(const InstallerSource& source, InstallerSteps steps,
                                      std::optional<Lang> chosen_lang) {
    const Lang lang = chosen_lang.value_or(process_lang());
    const auto outcome_of = [&]() -> Status {
        auto bytes = download_installer(source, lang);
        if (!bytes) return std::move(bytes).take_error();
        const InstallerCheck check = check_installer(*bytes, source);
        if (check == InstallerCheck::NoDigest) return make_error("SHA-256");
        if (check == InstallerCheck::Mismatch) return failure_text(InstallerText::Mismatch, lang);
        return install_checked(*bytes, source, steps, lang);
    };
    const Status installed = outcome_of();
    InstallOutcome outcome;
    outcome.succeeded = installed.ok();
    if (installed) {
        const bool present = steps.driver_present ? steps.driver_present() : driver_installed();
        outcome.title = installer_text(InstallerText::TitleSuccess, lang);
        outcome.text =
            installer_text(present ? InstallerText::DoneDriverPresent : InstallerText::DoneDriverAbsent, lang);
    } else {
        outcome.title = installer_text(InstallerText::TitleFailure, lang);
        outcome.text = installed.error().message;
    }
    log_line("gamepad driver install: " + outcome.text);
    return outcome;
}

Result<std::string> run_gamepad_check() {
    auto bytes = download_installer(pinned_installer(), process_lang());
    if (!bytes) return std::move(bytes).take_error();
    return gamepad_check_verdict(*bytes, pinned_installer(), driver_installed());
}

}  // namespace veilcast
