#include "shell/windows/tray_shell.hpp"

#include <shellapi.h>

#include <cwchar>
#include <system_error>
#include <thread>

#include "app/erase.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "shell/windows/autostart.hpp"
#include "platform/windows/com_apartment.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

// Copies UTF-8 text into a fixed wide field, cut to `units` UTF-16 units and terminated.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::string_view text_in, std::size_t units) {
    static_assert(N > 0);
    const std::wstring wide = widen(cut_utf16(text_in, units < N ? units : N - 1));
    std::wmemcpy(field, wide.c_str(), wide.size());
    field[wide.size()] = L'\0';
}

int message_box(const std::string& text_in, UINT flags) {
    const std::wstring wide = widen(text_in);
    return MessageBoxW(nullptr, wide.c_str(), L"veilcast", flags);
}

}  // namespace

NOTIFYICONDATAW tray_icon_data(HWND window, HICON icon, const std::string& tooltip,
                               const std::optional<Balloon>& balloon) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.hIcon = icon;
    copy_field(data.szTip, tooltip, kTooltipUnits);
    if (balloon) {
        data.uFlags |= NIF_INFO;
        data.dwInfoFlags = NIIF_INFO;
        copy_field(data.szInfoTitle, balloon->title, kBalloonTitleUnits);
        copy_field(data.szInfo, balloon->text, kBalloonTextUnits);
    }
    return data;
}

bool ask_yes_no(const std::string& question) {
    return message_box(question, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND) == IDYES;
}

void WindowsTrayShell::update_tray_icon(IconAction action, const std::optional<Balloon>& balloon) {
    NOTIFYICONDATAW data = tray_icon_data(window_, icons_[controller_->icon_index()], controller_->tooltip(), balloon);
    const DWORD message = action == IconAction::Add ? NIM_ADD : action == IconAction::Delete ? NIM_DELETE : NIM_MODIFY;
    (void)backends_.notify(message, &data);
    if (action == IconAction::Add) {
        data.uVersion = NOTIFYICON_VERSION_4;
        (void)backends_.notify(NIM_SETVERSION, &data);
    }
}

void WindowsTrayShell::end_loop() { PostQuitMessage(0); }

bool WindowsTrayShell::firewall_rule_ok(std::uint16_t port) {
    return veilcast::firewall_rule_ok(backends_.firewall, exe_, port);
}

void WindowsTrayShell::firewall_prompt(std::uint16_t port) {
    UniqueHandle started = veilcast::firewall_prompt(backends_.launch_elevated, port, lang_);
    if (started) firewall_add_ = std::move(started);
}

std::optional<std::uint32_t> WindowsTrayShell::firewall_add_exit_code() {
    if (!firewall_add_ || WaitForSingleObject(firewall_add_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 1;
    if (!GetExitCodeProcess(firewall_add_.get(), &code)) code = 1;
    firewall_add_.reset();
    return static_cast<std::uint32_t>(code);
}

bool WindowsTrayShell::ask_yes_no(const std::string& question) { return veilcast::ask_yes_no(question); }

bool WindowsTrayShell::ask_install_driver(const std::string& question) {
    return message_box(question, MB_YESNO | MB_ICONQUESTION | MB_TOPMOST | MB_SETFOREGROUND) == IDYES;
}

void WindowsTrayShell::start_installer() {
    // Not waited for: it ends with the process at the latest.
    try {
        std::thread([install = backends_.install_driver] {
            // ShellExecuteExW "runas" of the installer.
            const ComApartment apartment(ApartmentKind::SingleThreaded);
            if (const Status joined = apartment.status(); !joined) log_line("gamepad: " + joined.error().message);
            const InstallOutcome outcome = install();
            finish_driver_install({outcome.title, outcome.text});
        }).detach();
    } catch (const std::system_error&) {
        log_line("gamepad: cannot start the driver installer");
        controller_->installer_running.store(false);
    }
}

bool WindowsTrayShell::driver_present() { return backends_.driver_present(); }

bool WindowsTrayShell::autostart_enabled() { return veilcast::autostart_enabled(); }

void WindowsTrayShell::toggle_autostart() { veilcast::toggle_autostart(); }

void WindowsTrayShell::open_log() {
    auto dir = data_dir();
    if (!dir) return;
    const std::wstring path = widen(path_join(*dir, kLogFileName));
    (void)ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool WindowsTrayShell::erase_user_data(bool firewall_ok) {
    if (message_box(std::string(text(Text::EraseConfirm, lang_)),
                    MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND) != IDYES) {
        return false;
    }
    remove_autostart();
    if (firewall_ok) (void)run_elevated(backends_.launch_elevated, "--firewall-remove");
    auto dir = data_dir();
    erase_program_data(controller_->control(), dir ? *dir : std::string());
    return true;
}

Result<std::vector<MonitorInfo>> WindowsTrayShell::list_monitors() { return backends_.list_monitors(); }

}  // namespace veilcast
