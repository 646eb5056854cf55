// The gamepad driver's installer on Windows: WinHTTP download, the file written into the data
// directory and held open (read sharing only) from its second check to the end of its run,
// the Authenticode check of the held file, and the elevated start through the shell.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>
#include <winhttp.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/gamepad_installer.hpp"
#include "core/paths.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "platform/windows/win32_error.hpp"
#include "peripherals/gamepad.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

constexpr DWORD kReadPiece = 65536;

struct InternetCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// WinHTTP's own error codes have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length)).value_or("");
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "unknown error";
    return format("{} (Win32 error {})", text, code);
}

Error failure_text(InstallerText id, Lang lang) { return Error{std::string(installer_text(id, lang))}; }
Error failure_text(InstallerText id, Lang lang, DWORD code) {
    return Error{format(installer_text(id, lang), winhttp_error(code))};
}

// The Authenticode signature embedded in the file, checked on the open handle itself.
Status check_embedded_signature(HANDLE file, const std::string& path) {
    const std::wstring wide_path = widen(path);
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = wide_path.c_str();
    file_info.hFile = file;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (verdict != 0) return make_error(hresult_text("WinVerifyTrust", verdict));
    return {};
}

Status run_elevated_and_wait_real(const std::string& path, Lang lang) {
    // The shell may use COM for the start; the apartment is this thread's own.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring wide_path = widen(path);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = wide_path.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteExW(&info);
    const UniqueHandle process(started ? info.hProcess : nullptr);
    if (process) WaitForSingleObject(process.get(), INFINITE);
    if (SUCCEEDED(com)) CoUninitialize();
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

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(path)), ignored);
}

// Steps 3 to 9 once the bytes passed their first check: the outcome's failure, or success.
Status install_checked(const Bytes& bytes, const InstallerSource& source, const InstallerSteps& steps, Lang lang) {
    auto data = data_dir();
    if (!data) return std::move(data).take_error();
    const std::string work = path_join(*data, kInstallerDirName);
    remove_tree(work);
    if (auto created = create_directories(work, Privacy::Default); !created) return created;
    // The working directory goes on every path from here, after the file is let go.
    struct RemovedAtEnd {
        const std::string& dir;
        ~RemovedAtEnd() { remove_tree(dir); }
    } removed_at_end{work};
    const std::string path = path_join(work, kInstallerFileName);
    if (auto written = write_file(path, bytes, Privacy::Default); !written) return written;
    if (steps.after_write) steps.after_write(path);

    // From here until the run has ended nobody can write, rename or delete the file.
    UniqueHandle held(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) {
        return make_error(win32_error_text(format("cannot open {}", path), GetLastError()));
    }
    auto on_disk = read_held(held.get(), source.size);
    if (!on_disk) return std::move(on_disk).take_error();
    const Status signature =
        steps.check_signature ? steps.check_signature(path) : check_embedded_signature(held.get(), path);
    if (!signature) log_line("gamepad driver install: " + signature.error().message);
    if (check_installer(*on_disk, source) != InstallerCheck::Match || !signature) {
        return failure_text(InstallerText::DiskCheckFailed, lang);
    }
    return steps.run_elevated_and_wait ? steps.run_elevated_and_wait(path) : run_elevated_and_wait_real(path, lang);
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
        outcome.text = installer_text(present ? InstallerText::DoneDriverPresent : InstallerText::DoneDriverAbsent, lang);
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
