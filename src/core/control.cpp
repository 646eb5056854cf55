/*
 * Holds the state shared between the tray and the rest of the program, and keeps part of it in a
 * settings file. ControlState::create loads codec, sound and monitor choices through read_setting,
 * and save_settings writes the same three keys back. Status, pairing deadline, chosen monitor and
 * displayed monitor each have their own mutex, while simple flags are atomics. Changes to the
 * status, the pairing window or the monitor choice call bump() to signal them.
 */
#include "core/control.hpp"

#include "app/texts.hpp"
#include "core/environment.hpp"
#include "core/files.hpp"
#include "core/platform_defaults.hpp"
#include "core/strings.hpp"

namespace veilcast {

Result<std::string> data_dir() {
    if (auto dir = env_var("VEILCAST_DATA_DIR")) return std::move(*dir);
    return platform_data_dir();
}

std::string host_name() {
    if (auto name = env_var("COMPUTERNAME")) return std::move(*name);
    if (auto name = platform_host_name()) return std::move(*name);
    return "PC";
}

// Reads the file afresh on each call and returns the first line matching key=value. A missing
// directory, unreadable file, invalid UTF-8 or absent key all give nullopt, whereas "monitor="
// gives an empty string.
std::optional<std::string> read_setting(std::string_view key) {
    const auto dir = data_dir();
    if (!dir) return std::nullopt;
    const auto contents = read_file(path_join(*dir, kSettingsFileName));
    if (!contents) return std::nullopt;
    const std::string_view all(reinterpret_cast<const char*>(contents->data()), contents->size());
    if (!is_valid_utf8(all)) return std::nullopt;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < all.size()) line.remove_suffix(1);
        line = trim_unicode(line);
        // Requiring '=' right after the key stops a longer key with the same beginning from
        // matching. The strict size comparison keeps line[key.size()] in range.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            return std::string(trim_unicode(line.substr(key.size() + 1)));
        }
        // For the last line end equals all.size(), so start passes the size and the loop ends.
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// An absent or unrecognised word falls back to 0, automatic. The words must match those of
// codec_choice_word, or a saved choice would not survive a restart.
std::uint8_t codec_choice_from(const std::optional<std::string>& value) {
    if (value == "av1") return 3;
    if (value == "h264") return 1;
    if (value == "hevc") return 2;
    return 0;
}

const char* codec_choice_word(std::uint8_t choice) {
    switch (choice) {
        case 0: return "auto";
        case 1: return "h264";
        case 2: return "hevc";
        default: return "av1";
    }
}

}  // namespace

ControlState::ControlState(HeadsetStore store, PairingPrompt pairing_prompt)
    : audio_enabled(std::make_shared<std::atomic<bool>>(true)),
      driver_missing(std::make_shared<std::atomic<bool>>(false)),
      pairing_prompt_(std::move(pairing_prompt)),
      store_(std::move(store)),
      status_(text(Text::StatusStarting)) {}

std::shared_ptr<ControlState> ControlState::create(HeadsetStore store, PairingPrompt pairing_prompt) {
    auto state = std::make_shared<ControlState>(std::move(store), std::move(pairing_prompt));
    // Missing settings keep the defaults: automatic codec, sound on unless the value is exactly
    // "off", and no monitor choice when the value is empty.
    state->codec_choice = codec_choice_from(read_setting("codec"));
    *state->audio_enabled = read_setting("audio") != "off";
    if (auto monitor = read_setting("monitor"); monitor && !monitor->empty()) {
        state->monitor_choice_ = std::move(*monitor);
    }
    return state;
}

void ControlState::set_status(StatusKind kind, std::string text) {
    const auto previous_kind = status_kind.exchange(static_cast<std::uint8_t>(kind));
    std::lock_guard<std::mutex> lock(status_mutex_);
    // Repeating the same kind and text does not bump, so callers may report their status
    // repeatedly without causing updates.
    if (status_ == text && previous_kind == static_cast<std::uint8_t>(kind)) return;
    status_ = std::move(text);
    bump();
}

std::string ControlState::status_text() const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    return status_;
}

void ControlState::open_pairing(Instant now) {
    std::lock_guard<std::mutex> lock(deadline_mutex_);
    pairing_deadline_ = now + kPairingWindow;
    // A new window starts with a full set of attempts; without the reset, a count left at the
    // maximum would close it at the next pairing_open.
    pairing_attempts = 0;
    bump();
}

void ControlState::cancel_pairing() {
    std::lock_guard<std::mutex> lock(deadline_mutex_);
    pairing_deadline_.reset();
    bump();
}

bool ControlState::pairing_open(Instant now) {
    std::lock_guard<std::mutex> lock(deadline_mutex_);
    if (!pairing_deadline_) return false;
    // The deadline itself is already outside the window. Expiry is noticed only here: the first
    // call after it clears the deadline and bumps once, and later calls return false above.
    if (now < *pairing_deadline_ && pairing_attempts.load() < kMaxPairingAttempts) return true;
    pairing_deadline_.reset();
    bump();
    return false;
}

void ControlState::set_monitor_choice(std::optional<std::string> name) {
    {
        // The lock must end before save_settings, which calls monitor_choice() and locks the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(monitor_mutex_);
        monitor_choice_ = std::move(name);
    }
    save_settings(*this);
    restart = true;
    bump();
}

std::optional<std::string> ControlState::monitor_choice() const {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    return monitor_choice_;
}

void ControlState::set_displayed_monitor(std::string name) {
    std::lock_guard<std::mutex> lock(displayed_mutex_);
    displayed_monitor_ = std::move(name);
}

std::string ControlState::displayed_monitor() const {
    std::lock_guard<std::mutex> lock(displayed_mutex_);
    return displayed_monitor_;
}

// Saving is best effort: failures are not reported, and the choices in memory stay in force.
void save_settings(const ControlState& state) {
    const auto dir = data_dir();
    if (!dir) return;
    std::string contents = "codec=";
    contents += codec_choice_word(state.codec_choice.load());
    contents += "\naudio=";
    contents += state.audio_enabled->load() ? "on" : "off";
    contents += "\nmonitor=";
    // No choice is written as an empty value, which create() reads back as no choice.
    contents += state.monitor_choice().value_or("");
    contents += '\n';
    // Written beside and renamed over, so a crash never leaves half a file.
    const std::string path = path_join(*dir, kSettingsFileName);
    const std::string temporary = path_join(*dir, "settings.tmp");
    // The rename happens only after a complete write, so a failed write leaves the previous
    // settings in place.
    if (write_file(temporary, as_bytes(contents), Privacy::OwnerOnly)) (void)replace_file(temporary, path);
}

}  // namespace veilcast
