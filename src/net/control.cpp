/*
 * Holds state that several threads read and change: texts, the pairing deadline and monitor names
 * sit behind mutexes, simple flags are atomics. Changes to the status, the pairing window and the
 * monitor choice end in bump(), so a reader can watch one counter instead of comparing values.
 * Settings enter through create() and leave through save_settings(), which rewrites all three
 * entries each time.
 */
#include "net/control.hpp"

#include "core/settings.hpp"
#include "core/texts.hpp"

namespace veilcast {

ControlState::ControlState(HeadsetStore store, PairingPrompt pairing_prompt)
    : audio_enabled(std::make_shared<std::atomic<bool>>(true)),
      driver_missing(std::make_shared<std::atomic<bool>>(false)),
      pairing_prompt_(std::move(pairing_prompt)),
      store_(std::move(store)),
      status_(text(Text::StatusStarting)) {}

std::shared_ptr<ControlState> ControlState::create(HeadsetStore store, PairingPrompt pairing_prompt) {
    auto state = std::make_shared<ControlState>(std::move(store), std::move(pairing_prompt));
    const std::string settings = read_settings_file();
    // A missing codec entry reads as auto; a missing audio entry leaves sound on, since an empty
    // optional differs from "off".
    state->codec_choice = parse_codec_choice_word(setting_value(settings, "codec").value_or("auto"));
    *state->audio_enabled = setting_value(settings, "audio") != "off";
    if (auto monitor = setting_value(settings, "monitor"); monitor && !monitor->empty()) {
        MutexLock lock(state->monitor_mutex_);
        state->monitor_choice_ = std::move(*monitor);
    }
    return state;
}

void ControlState::set_status(StatusKind kind, std::string text) { store_status(kind, std::move(text), false); }

void ControlState::set_error_status(std::string text) { store_status(StatusKind::Neutral, std::move(text), true); }

void ControlState::store_status(StatusKind kind, std::string text, bool is_error) {
    MutexLock lock(status_mutex_);
    const auto previous_kind = status_kind.exchange(static_cast<std::uint8_t>(kind));
    // Set before the early return below: the same text can turn from an error into a plain status,
    // and error_text() must follow even when nothing is bumped.
    status_is_error_ = is_error;
    if (status_ == text && previous_kind == static_cast<std::uint8_t>(kind)) return;
    status_ = std::move(text);
    bump();
}

std::string ControlState::status_text() const {
    MutexLock lock(status_mutex_);
    return status_;
}

std::string ControlState::error_text() const {
    MutexLock lock(status_mutex_);
    return status_is_error_ ? status_ : std::string();
}

void ControlState::open_pairing(Instant now) {
    MutexLock lock(deadline_mutex_);
    pairing_deadline_ = now + kPairingWindow;
    pairing_attempts = 0;
    bump();
}

void ControlState::cancel_pairing() {
    MutexLock lock(deadline_mutex_);
    pairing_deadline_.reset();
    bump();
}

bool ControlState::pairing_open(Instant now) {
    MutexLock lock(deadline_mutex_);
    if (!pairing_deadline_) return false;
    // For a window opened at second 0, a call at 119 returns true and one at 120 closes it; three
    // counted attempts close it sooner. After the reset, later calls stop at the test above, so
    // closing bumps once.
    if (now < *pairing_deadline_ && pairing_attempts.load() < kMaxPairingAttempts) return true;
    pairing_deadline_.reset();
    bump();
    return false;
}

void ControlState::set_monitor_choice(std::optional<std::string> name) {
    {
        // The lock ends with this block because save_settings() takes the same mutex again through
        // monitor_choice().
        MutexLock lock(monitor_mutex_);
        monitor_choice_ = std::move(name);
    }
    save_settings(*this);
    // Set before bump(), so a thread that sees the new generation also sees the restart request.
    restart = true;
    bump();
}

std::optional<std::string> ControlState::monitor_choice() const {
    MutexLock lock(monitor_mutex_);
    return monitor_choice_;
}

void ControlState::set_displayed_monitor(std::string name) {
    MutexLock lock(displayed_mutex_);
    displayed_monitor_ = std::move(name);
}

std::string ControlState::displayed_monitor() const {
    MutexLock lock(displayed_mutex_);
    return displayed_monitor_;
}

void save_settings(const ControlState& state) {
    std::string contents = "codec=";
    contents += codec_choice_word(state.codec_choice.load());
    contents += "\naudio=";
    contents += state.audio_enabled->load() ? "on" : "off";
    contents += "\nmonitor=";
    // No choice is written as an empty value, which create() reads back as no choice.
    contents += state.monitor_choice().value_or("");
    contents += '\n';
    replace_settings_file(contents);
}

}  // namespace veilcast
