// Every text shown to the user, in English and French side by side, and the process's language.
// Log lines stay in English; texts for people (usage, statuses, menus, dialogs) come from here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veilcast {

enum class Lang : std::uint8_t { English, French };

enum class Text {
    Usage,
    QuitRequested,
    QuitNotRunning,
    StatusStarting,
    StatusPaused,
    StatusPairing,
    StatusWaiting,
    StatusNoHeadset,
    StatusConnected,  // "{}" headset name, "{}" codec display name
    StatusError,      // "{}" message
    PairingDialog,    // "{}" headset name, "{:03} {:03}" the code's two groups
    PairingQuestion,  // the console's form: "{}" headset name, "{:03} {:03}" the code
    // The shell: single instance, tray menu, notifications and questions.
    AlreadyRunning,
    MenuFirewallAllowed,
    MenuFirewallAction,
    MenuPair,
    MenuCancelPairing,
    MenuHeadsets,       // "{}" number of paired headsets
    MenuRemoveHeadset,  // "{}" headset name
    MenuNone,
    MenuVideoFormat,  // "{}" short name of the current choice
    MenuVideoAuto,
    MenuScreen,
    MenuScreenOf,  // "{}" monitor label
    MonitorLabel,  // "{}" digits ending the device name
    MenuMonitor,   // "{}" label, "{}×{}" size
    MenuMonitorPrimary,
    MenuSound,
    MenuGamepadInstalling,
    MenuGamepadInstalled,
    MenuGamepadInstall,
    MenuPause,
    MenuAutostart,
    MenuOpenLog,
    MenuErase,
    MenuQuit,
    BalloonPairingTitle,
    BalloonPairingText,
    BalloonFirewallFixedTitle,
    BalloonFirewallFixedText,
    BalloonBlockedTitle,
    BalloonRunningTitle,
    BalloonGamepadTitle,
    BalloonErrorTitle,           // its text is the session's error
    BalloonFirewallFailedTitle,  // the elevated copy could not add the rule
    BalloonFirewallFailedText,
    HintRightClick,  // "{}" menu item
    HintConnect,     // "{}" menu item
    ConfirmRemove,   // "{}" headset name
    GamepadDriverQuestion,
    FirewallPrompt,
    FirewallCancelled,
    FirewallRuleDescription,
    EraseConfirm,
    // The Linux desktop's wording where the Windows one would be wrong.
    AlreadyRunningLinux,
    MenuAutostartLinux,
    MenuGamepadUinputMissing,
    EraseConfirmLinux,
    AnswerYes,  // the buttons of the pairing question and of the other questions
    AnswerNo,
};
inline constexpr std::size_t kTextCount = static_cast<std::size_t>(Text::AnswerNo) + 1;

std::string_view text(Text id, Lang lang);

// A language fixed once: the first `fix` or the first `get` (which asks the platform) wins.
class LangCell {
public:
    using DefaultSource = Lang (*)();
    explicit LangCell(DefaultSource default_source) : default_source_(default_source) {}

    Lang get();
    // Fixes the language unless it is fixed already; answers whether this call fixed it.
    bool fix(Lang lang);

private:
    static constexpr std::uint8_t kUnset = 0xFF;
    std::atomic<std::uint8_t> value_{kUnset};
    DefaultSource default_source_;
};

// The language of the system's user interface (Windows UI language; the locale variables on Linux).
Lang platform_default_lang();

// The process-wide language (fixed by --lang while parsing, otherwise by its first reader).
LangCell& process_lang_cell();
inline Lang process_lang() { return process_lang_cell().get(); }
inline std::string_view text(Text id) { return text(id, process_lang()); }

}  // namespace veilcast
