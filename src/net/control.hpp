// ControlState: the one object that the tray, the service, the receive loop, pairing, audio and
// the gamepads share, and the settings writer. Time-dependent operations take the current instant.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "encoder/codec.hpp"
#include "net/devices.hpp"
#include "net/hello_nonces.hpp"
#include "net/pairing_prompt.hpp"

namespace veilcast {

enum class StatusKind : std::uint8_t { Neutral = 0, Connected = 1, Pairing = 2 };

inline constexpr auto kPairingWindow = std::chrono::seconds(120);
inline constexpr std::uint32_t kMaxPairingAttempts = 3;

class ControlState {
public:
    // Reads the settings and builds the state around an already loaded store.
    static std::shared_ptr<ControlState> create(HeadsetStore store, PairingPrompt pairing_prompt);

    const PairingPrompt& pairing_prompt() const { return pairing_prompt_; }

    // Separate shared cells so the audio thread and the gamepads can keep just these.
    const std::shared_ptr<std::atomic<bool>> audio_enabled;
    const std::shared_ptr<std::atomic<bool>> driver_missing;

    std::atomic<std::uint32_t> pairing_attempts{0};
    std::atomic<std::uint32_t> generation{0};
    std::atomic<bool> quit{false};
    std::atomic<bool> paused{false};
    std::atomic<std::uint8_t> status_kind{0};
    std::atomic<CodecChoice> codec_choice{CodecChoice::Auto};
    std::atomic<bool> restart{false};

    // Nonces of the HELLOs accepted in this run: a replayed HELLO never makes a session.
    HelloNonces hello_nonces;

    // Runs `action` with the store lock held. Never call it with the peer lock held.
    template <class F>
    decltype(auto) with_store(F&& action) VEILCAST_EXCLUDES(store_mutex_) {
        MutexLock lock(store_mutex_);
        return action(store_);
    }

    void set_status(StatusKind kind, std::string text);
    std::string status_text() const;
    // A session error as the status (neutral kind); error_text() gives it until another
    // status is set, empty otherwise.
    void set_error_status(std::string text);
    std::string error_text() const;

    void open_pairing(Instant now);
    void cancel_pairing();
    // Closes the window (and bumps) when it expired or its attempts are used up.
    bool pairing_open(Instant now);

    // Stores the choice, saves the settings, asks for a restart and bumps.
    void set_monitor_choice(std::optional<std::string> name);
    std::optional<std::string> monitor_choice() const;

    void set_displayed_monitor(std::string name);
    std::string displayed_monitor() const;

    void bump() { generation.fetch_add(1); }

    ControlState(HeadsetStore store, PairingPrompt pairing_prompt);

private:
    void store_status(StatusKind kind, std::string text, bool is_error);

    PairingPrompt pairing_prompt_;
    mutable Mutex store_mutex_;
    HeadsetStore store_ VEILCAST_GUARDED_BY(store_mutex_);
    mutable Mutex status_mutex_;
    std::string status_ VEILCAST_GUARDED_BY(status_mutex_);
    bool status_is_error_ VEILCAST_GUARDED_BY(status_mutex_) = false;
    Mutex deadline_mutex_;
    std::optional<Instant> pairing_deadline_ VEILCAST_GUARDED_BY(deadline_mutex_);
    mutable Mutex monitor_mutex_;
    std::optional<std::string> monitor_choice_ VEILCAST_GUARDED_BY(monitor_mutex_);
    mutable Mutex displayed_mutex_;
    std::string displayed_monitor_ VEILCAST_GUARDED_BY(displayed_mutex_);
};

// Replaces settings.txt with the state's codec, sound and monitor choices; errors are ignored.
void save_settings(const ControlState& state);

}  // namespace veilcast
