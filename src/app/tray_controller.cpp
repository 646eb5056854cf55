#include "app/tray_controller.hpp"

#include "net/devices.hpp"

namespace veilcast {

TrayController::TrayController(std::shared_ptr<ControlState> control, TrayShell& shell, std::uint16_t port,
                               bool firewall_ok_at_start, Lang lang)
    : firewall_ok(firewall_ok_at_start), control_(std::move(control)), shell_(shell), port_(port), lang_(lang) {}

std::size_t TrayController::icon_index() const {
    return tray_icon_index(control_->paused.load(), control_->status_kind.load());
}

std::string TrayController::tooltip() const { return tray_tooltip(control_->status_text()); }

void TrayController::show_balloon(Balloon balloon) { shell_.update_tray_icon(IconAction::Modify, std::move(balloon)); }

void TrayController::on_timer() {
    if (!firewall_ok.load() && shell_.firewall_rule_ok(port_)) {
        firewall_ok.store(true);
        show_balloon({std::string(text(Text::BalloonFirewallFixedTitle, lang_)),
                      std::string(text(Text::BalloonFirewallFixedText, lang_))});
    }
    if (shell_.firewall_add_exit_code() && !firewall_ok.load()) {
        // The user allowed it, yet the elevated copy ended without a rule (its log line says why).
        show_balloon({std::string(text(Text::BalloonFirewallFailedTitle, lang_)),
                      std::string(text(Text::BalloonFirewallFailedText, lang_))});
    }
    std::optional<Balloon> pending;
    {
        std::lock_guard<std::mutex> lock(balloon_mutex_);
        pending.swap(pending_balloon_);
    }
    if (pending) show_balloon(std::move(*pending));
    if (control_->driver_missing->load() && !gamepad_hint_shown.exchange(true)) {
        // Where there is no driver to install, the hint says how to make the device usable.
        const bool driver_item = shell_.menu_platform().gamepad == GamepadMenuItem::Driver;
        show_balloon({std::string(text(Text::BalloonGamepadTitle, lang_)),
                      driver_item ? hint_right_click(text(Text::MenuGamepadInstall, lang_), lang_)
                                  : std::string(text(Text::MenuGamepadUinputMissing, lang_))});
    }
    if (control_->status_kind.load() == static_cast<std::uint8_t>(StatusKind::Connected)) shown_error_.clear();
    if (std::string error = control_->error_text(); !error.empty() && error != shown_error_) {
        shown_error_ = error;
        show_balloon({std::string(text(Text::BalloonErrorTitle, lang_)), std::move(error)});
    }
    const std::uint32_t current = control_->generation.load();
    if (last_generation.exchange(current) != current) shell_.update_tray_icon(IconAction::Modify, std::nullopt);
    if (control_->quit.load()) shell_.end_loop();
}

void TrayController::post_balloon(Balloon balloon) {
    std::lock_guard<std::mutex> lock(balloon_mutex_);
    // There is one slot: a balloon posted before the previous one was shown replaces it.
    pending_balloon_ = std::move(balloon);
}

TrayMenuState TrayController::menu_state(Instant now) {
    TrayMenuState state;
    state.platform = shell_.menu_platform();
    state.status = control_->status_text();
    state.firewall_ok = firewall_ok.load();
    state.pairing_open = control_->pairing_open(now);
    control_->with_store([&](const HeadsetStore& store) {
        for (const PairedHeadset& headset : store.headsets) state.headset_names.push_back(headset.name);
    });
    state.codec_choice = control_->codec_choice.load();
    if (auto monitors = shell_.list_monitors()) state.monitors = std::move(*monitors);
    state.displayed_monitor = control_->displayed_monitor();
    state.audio_enabled = control_->audio_enabled->load();
    state.installer_running = installer_running.load();
    state.driver_present =
        state.platform.gamepad == GamepadMenuItem::Driver && !state.installer_running && shell_.driver_present();
    state.paused = control_->paused.load();
    state.autostart = shell_.autostart_enabled();
    return state;
}

void TrayController::quit() {
    control_->quit.store(true);
    shell_.update_tray_icon(IconAction::Delete, std::nullopt);
    shell_.end_loop();
}

void TrayController::remove_headset(std::size_t position) {
    std::optional<std::pair<HeadsetId, std::string>> chosen;
    control_->with_store([&](const HeadsetStore& store) {
        if (position < store.headsets.size()) {
            chosen.emplace(store.headsets[position].id, store.headsets[position].name);
        }
    });
    // A position past the end of the list leaves nothing chosen, and the command does nothing.
    if (!chosen) return;
    // The question is asked without the lock; the id finds the right entry even if the list
    // changed meanwhile.
    if (!shell_.ask_yes_no(confirm_remove_text(chosen->second, lang_))) return;
    control_->with_store([&](HeadsetStore& store) { (void)remove(store, chosen->first); });
    control_->bump();
}

void TrayController::choose_monitor(std::size_t position) {
    auto monitors = shell_.list_monitors();
    if (!monitors || position >= monitors->size()) return;
    const std::string& name = (*monitors)[position].name;
    // Picking the monitor already displayed leaves the stored choice untouched.
    if (name == control_->displayed_monitor()) return;
    control_->set_monitor_choice(name);
}

void TrayController::run_command(std::uint32_t id, Instant now) {
    using namespace tray_command;
    ControlState& state = *control_;
    switch (id) {
        case kPair:
            if (!firewall_ok.load()) shell_.firewall_prompt(port_);
            if (state.pairing_open(now)) {
                state.cancel_pairing();
            } else {
                state.open_pairing(now);
                show_balloon({std::string(text(Text::BalloonPairingTitle, lang_)),
                              std::string(text(Text::BalloonPairingText, lang_))});
            }
            return;
        case kFirewall: shell_.firewall_prompt(port_); return;
        case kPause:
            state.paused.store(!state.paused.load());
            state.bump();
            return;
        case kAutostart: shell_.toggle_autostart(); return;
        case kOpenLog: shell_.open_log(); return;
        case kErase:
            if (shell_.erase_user_data(firewall_ok.load())) quit();
            return;
        case kSound:
            state.audio_enabled->store(!state.audio_enabled->load());
            save_settings(state);
            state.bump();
            return;
        case kInstallDriver:
            if (shell_.ask_install_driver(std::string(text(Text::GamepadDriverQuestion, lang_))) &&
                !installer_running.exchange(true)) {
                shell_.start_installer();
            }
            return;
        case kQuit: quit(); return;
        default: break;
    }
    if (id >= kVideoFirst && id <= kVideoLast) {
        state.codec_choice.store(codec_choice_from_index(id - kVideoFirst));
        save_settings(state);
        state.restart.store(true);
        state.bump();
    } else if (id >= kMonitorFirst && id <= kMonitorLast) {
        choose_monitor(id - kMonitorFirst);
    } else if (id >= kRemoveFirst && id < kRemoveFirst + kMaxPairedHeadsets) {
        remove_headset(id - kRemoveFirst);
    }
}

}  // namespace veilcast
