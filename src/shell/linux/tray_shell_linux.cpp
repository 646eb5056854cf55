/*
 * Carries out the controller's wishes on the desktop and reads the controller back for what to
 * show. The constructor only stores its surroundings; attach must follow before the icon, the menu
 * or a question can work, since look() and the menu callbacks go through controller_. Changes flow
 * one way: the controller calls update_tray_icon, which pulls the current icon, tooltip and menu
 * from it again. Questions go out as notifications, and the erase depends on their answer.
 */
#include "shell/linux/tray_shell_linux.hpp"

#include <array>
#include <memory>

#include "app/erase.hpp"
#include "app/state_icon.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "net/pairing.hpp"
#include "peripherals/gamepad.hpp"
#include "shell/linux/icon_bytes.hpp"
#include "shell/linux/xdg_autostart.hpp"

namespace veilcast {

namespace {

// Drawn and converted once, on the first call, then shared. The position in the array is the
// controller's icon index, so the order must stay that of kStateIconColours.
const std::array<Bytes, 4>& state_pixmaps() {
    static const std::array<Bytes, 4> pixmaps = [] {
        std::array<Bytes, 4> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = argb32_network_order(draw_state_icon(kStateIconColours[i]));
        return out;
    }();
    return pixmaps;
}

}  // namespace

// The backends are kept by reference and must outlive the shell. Notifications carry the icon in
// the first state colour whatever the current state is.
LinuxTrayShell::LinuxTrayShell(GDBusConnection* connection, GMainLoop* loop, const LinuxTrayBackends& backends,
                               std::string exe, Lang lang)
    : connection_(connection),
      loop_(loop),
      backends_(backends),
      exe_(std::move(exe)),
      lang_(lang),
      notifications_(connection, rgba_bytes(draw_state_icon(kStateIconColours[0]))) {}

ItemLook LinuxTrayShell::look() const {
    const std::size_t index = controller_->icon_index();
    // Pairing open: the panel may draw attention to the icon.
    return ItemLook{state_pixmaps()[index], controller_->tooltip(), index == 2 ? "NeedsAttention" : "Active"};
}

// The controller is stored first because look() and both menu callbacks read it. The menu is
// exported before the item, so a panel that sees the icon can already fetch its menu.
std::string LinuxTrayShell::attach(TrayController& controller) {
    controller_ = &controller;
    menu_ = std::make_unique<DbusMenuExport>(
        connection_, [this] { return controller_->menu(now()); },
        [this](std::uint32_t command) { controller_->run_command(command, now()); });
    item_ = std::make_unique<StatusNotifierItem>(connection_, look());
    return item_->failure();
}

// Delete withdraws the icon and ignores the balloon; other actions are treated alike and redraw
// everything from the controller. The null checks allow calls made before attach.
void LinuxTrayShell::update_tray_icon(IconAction action, const std::optional<Balloon>& balloon) {
    if (action == IconAction::Delete) {
        if (item_) item_->withdraw();
        return;
    }
    if (item_) item_->update(look());
    if (menu_) (void)menu_->refresh();
    if (balloon) notifications_.show(*balloon);
}

void LinuxTrayShell::end_loop() { g_main_loop_quit(loop_); }

bool LinuxTrayShell::ask_yes_no(const std::string& question) {
    // Shared with the answer, which may come after this wait gave up.
    struct Reply {
        bool answered = false;
        bool yes = false;
    };
    auto reply = std::make_shared<Reply>();
    const bool asked =
        notifications_.ask("veilcast", question, std::string(text(Text::AnswerYes, lang_)),
                           std::string(text(Text::AnswerNo, lang_)), backends_.question_time, [reply](bool answer) {
                               reply->answered = true;
                               reply->yes = answer;
                           });
    if (!asked) {
        log_line("tray: question not asked (the notification server offers no answer buttons), answered No");
        return false;
    }
    // A nested turn of the loop, as a message box runs its own: the icon and the menu stay
    // served. Quitting (--quit, the bus gone) ends the wait with No.
    GMainContext* context = g_main_loop_get_context(loop_);
    while (!reply->answered && !controller_->control().quit.load()) g_main_context_iteration(context, TRUE);
    // The wait can also end through the quit flag, with no answer given, which counts as No. Each
    // turn blocks until a source has run, and the flag is looked at again after it.
    return reply->answered && reply->yes;
}

bool LinuxTrayShell::driver_present() {
    return backends_.uinput_usable ? backends_.uinput_usable() : driver_installed();
}

// The gamepad entry appears only while the driver check fails, as a hint that uinput is missing.
TrayMenuPlatform LinuxTrayShell::menu_platform() {
    TrayMenuPlatform platform;
    platform.firewall_item = false;
    platform.gamepad = driver_present() ? GamepadMenuItem::None : GamepadMenuItem::UinputMissing;
    platform.autostart = Text::MenuAutostartLinux;
    return platform;
}

bool LinuxTrayShell::autostart_enabled() {
    const auto path = autostart_entry_path();
    return path && autostart_entry_ours(*path, exe_);
}

void LinuxTrayShell::toggle_autostart() {
    const auto path = autostart_entry_path();
    // Without the program's own path the entry would start nothing, so none is written.
    if (!path || exe_.empty()) return;
    // A failure is logged and the menu refreshed all the same, so that it is built anew after
    // either outcome.
    if (auto done = toggle_autostart_entry(*path, exe_); !done) log_line("tray: autostart: " + done.error().message);
    if (menu_) (void)menu_->refresh();
}

void LinuxTrayShell::open_log() {
    auto dir = data_dir();
    if (!dir) return;
    const std::string path = path_join(*dir, kLogFileName);
    // No shell: the path is one argument whatever it holds. GLib reaps the child itself.
    gchar* argv[] = {const_cast<gchar*>(backends_.open_program.c_str()), const_cast<gchar*>(path.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        log_line(take_gerror("tray: cannot open the log", error));
    }
}

// The parameter is unused because there is no firewall rule here. On No, nothing has been touched
// and the result is false. On Yes, an autostart entry that starts another program is left in
// place, and a missing data directory is passed on as an empty path.
bool LinuxTrayShell::erase_user_data(bool) {
    if (!ask_yes_no(std::string(text(Text::EraseConfirmLinux, lang_)))) return false;
    if (const auto path = autostart_entry_path()) remove_autostart_entry(*path, exe_);
    auto dir = data_dir();
    erase_program_data(controller_->control(), dir ? *dir : std::string());
    return true;
}

}  // namespace veilcast
