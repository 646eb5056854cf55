// What the tray does, apart from the window it lives in: its 500 ms timer (firewall re-check,
// pending and gamepad balloons, following `generation`), the menu's contents and every menu
// command. The platform shell (notification icon, message boxes, firewall, registry) comes in
// through TrayShell; everything runs on the tray's thread except post_balloon.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/texts.hpp"
#include "app/tray_menu.hpp"
#include "core/clock.hpp"
#include "net/control.hpp"
#include "core/paths.hpp"
#include "core/error.hpp"
#include "video/capture.hpp"

namespace veilcast {

enum class IconAction : std::uint8_t { Add, Modify, Delete };

class TrayShell {
public:
    virtual ~TrayShell() = default;

    // update_tray_icon: the icon and tooltip of the current state, with an optional balloon.
    virtual void update_tray_icon(IconAction action, const std::optional<Balloon>& balloon) = 0;
    // Ends the message loop.
    virtual void end_loop() = 0;

    virtual bool firewall_rule_ok(std::uint16_t port) = 0;
    virtual void firewall_prompt(std::uint16_t port) = 0;
    // The exit code of the elevated copy that the last prompt started, given once after it
    // ended; none while it runs, or when none was started or it cannot be followed.
    virtual std::optional<std::uint32_t> firewall_add_exit_code() { return std::nullopt; }
    // Yes/No question, No by default; true on Yes.
    virtual bool ask_yes_no(const std::string& question) = 0;
    // The gamepad-driver question, Yes by default; true on Yes.
    virtual bool ask_install_driver(const std::string& question) = 0;
    virtual void start_installer() = 0;
    virtual bool driver_present() = 0;

    virtual bool autostart_enabled() = 0;
    virtual void toggle_autostart() = 0;
    virtual void open_log() = 0;
    // Asks, then erases everything of the program's own; true when it was erased.
    virtual bool erase_user_data(bool firewall_ok) = 0;

    virtual Result<std::vector<MonitorInfo>> list_monitors() = 0;

    // The items this platform's menu holds beside the common ones (Windows: all of them).
    virtual TrayMenuPlatform menu_platform() { return {}; }
};

class TrayController {
public:
    TrayController(std::shared_ptr<ControlState> control, TrayShell& shell, std::uint16_t port, bool firewall_ok,
                   Lang lang);

    ControlState& control() { return *control_; }
    std::uint16_t port() const { return port_; }
    Lang lang() const { return lang_; }

    // The icon's index (0 neutral, 1 connected, 2 pairing, 3 paused) and tooltip right now.
    std::size_t icon_index() const;
    std::string tooltip() const;

    // Every 500 ms, in order: firewall re-check while blocked, the balloon for an elevated copy
    // that ended without the rule, the pending balloon, the gamepad hint (once per run), the
    // balloon for a new session error, the icon when `generation` moved, the end of the loop
    // on quit.
    void on_timer();

    // Any thread: shown at the next tick, replacing one not shown yet.
    void post_balloon(Balloon balloon);

    TrayMenuState menu_state(Instant now);
    std::vector<MenuItem> menu(Instant now) { return build_tray_menu(menu_state(now), lang_); }
    // Runs a chosen command (after the menu is gone); unknown identifiers do nothing.
    void run_command(std::uint32_t id, Instant now);

    // Sets quit, removes the icon and ends the loop: the Quit command and a closed window.
    void quit();

    std::atomic<bool> firewall_ok;
    std::atomic<bool> installer_running{false};
    std::atomic<bool> gamepad_hint_shown{false};
    std::atomic<std::uint32_t> last_generation{0};

private:
    void show_balloon(Balloon balloon);
    void remove_headset(std::size_t position);
    void choose_monitor(std::size_t position);

    std::shared_ptr<ControlState> control_;
    TrayShell& shell_;
    std::uint16_t port_;
    Lang lang_;
    std::mutex balloon_mutex_;
    std::optional<Balloon> pending_balloon_;
    // The error last shown in a balloon: its repeats (each retry of the service) are not shown
    // again; a connected headset forgets it.
    std::string shown_error_;
};

}  // namespace veilcast
