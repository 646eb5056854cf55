// The tray's TrayShell on a Linux desktop: the StatusNotifierItem and its menu, notifications for
// balloons and questions (a question waits in a nested turn of the main loop, as a message box
// does on Windows), the XDG autostart entry, xdg-open for the log, and the erase. There is no
// firewall rule of ours and no driver to install.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "app/tray_controller.hpp"
#include "shell/linux/dbus_menu.hpp"
#include "shell/linux/notifications.hpp"
#include "shell/linux/status_notifier.hpp"
#include "shell/linux/tray_linux.hpp"

namespace veilcast {

class LinuxTrayShell : public TrayShell {
public:
    LinuxTrayShell(GDBusConnection* connection, GMainLoop* loop, const LinuxTrayBackends& backends, std::string exe,
                   Lang lang);

    // After the controller exists: the icon and the menu go on the bus. Empty on success.
    std::string attach(TrayController& controller);
    Notifications& notifications() { return notifications_; }

    void update_tray_icon(IconAction action, const std::optional<Balloon>& balloon) override;
    void end_loop() override;
    bool firewall_rule_ok(std::uint16_t) override { return true; }
    void firewall_prompt(std::uint16_t) override {}
    bool ask_yes_no(const std::string& question) override;
    bool ask_install_driver(const std::string&) override { return false; }
    void start_installer() override {}
    bool driver_present() override;
    bool autostart_enabled() override;
    void toggle_autostart() override;
    void open_log() override;
    bool erase_user_data(bool firewall_ok) override;
    Result<std::vector<MonitorInfo>> list_monitors() override { return backends_.list_monitors(); }
    TrayMenuPlatform menu_platform() override;

private:
    ItemLook look() const;

    GDBusConnection* connection_;
    GMainLoop* loop_;
    const LinuxTrayBackends& backends_;
    std::string exe_;
    Lang lang_;
    Notifications notifications_;
    TrayController* controller_ = nullptr;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<DbusMenuExport> menu_;
};

}  // namespace veilcast
