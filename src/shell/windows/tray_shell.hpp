// The tray's TrayShell on Windows: the notification icon, message boxes, the firewall, the Run
// key, the log and the erase. Used by the tray window only.
#pragma once

#include <windows.h>

#include <array>
#include <string>

#include "app/tray_controller.hpp"
#include "shell/windows/tray.hpp"
#include "platform/windows/unique_handle.hpp"

namespace veilcast {

class WindowsTrayShell : public TrayShell {
public:
    WindowsTrayShell(HWND window, const std::array<HICON, 4>& icons, const TrayBackends& backends, std::string exe,
                     Lang lang)
        : window_(window), icons_(icons), backends_(backends), exe_(std::move(exe)), lang_(lang) {}

    void attach(TrayController& controller) { controller_ = &controller; }

    void update_tray_icon(IconAction action, const std::optional<Balloon>& balloon) override;
    void end_loop() override;
    bool firewall_rule_ok(std::uint16_t port) override;
    void firewall_prompt(std::uint16_t port) override;
    std::optional<std::uint32_t> firewall_add_exit_code() override;
    bool ask_yes_no(const std::string& question) override;
    bool ask_install_driver(const std::string& question) override;
    void start_installer() override;
    bool driver_present() override;
    bool autostart_enabled() override;
    void toggle_autostart() override;
    void open_log() override;
    bool erase_user_data(bool firewall_ok) override;
    Result<std::vector<MonitorInfo>> list_monitors() override;

private:
    HWND window_;
    std::array<HICON, 4> icons_;
    const TrayBackends& backends_;
    std::string exe_;
    Lang lang_;
    TrayController* controller_ = nullptr;
    // The elevated "--firewall-add" copy started by the last prompt, until its end was seen.
    UniqueHandle firewall_add_;
};

}  // namespace veilcast
