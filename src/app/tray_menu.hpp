// The tray's menu as data: every command identifier, the items built from the current state with
// their texts in both languages, check marks and greyed items, and the short texts of the tray
// (icon choice, tooltip, balloons, hints). The platform turns the items into a real menu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/texts.hpp"
#include "encoder/codec.hpp"
#include "video/capture.hpp"

namespace veilcast {

namespace tray_command {
inline constexpr std::uint32_t kNone = 0;   // information items
inline constexpr std::uint32_t kPair = 10;  // pair a headset / cancel pairing
inline constexpr std::uint32_t kFirewall = 11;
inline constexpr std::uint32_t kPause = 20;
inline constexpr std::uint32_t kAutostart = 21;
inline constexpr std::uint32_t kOpenLog = 22;
inline constexpr std::uint32_t kErase = 23;
inline constexpr std::uint32_t kSound = 24;
inline constexpr std::uint32_t kInstallDriver = 25;
inline constexpr std::uint32_t kVideoFirst = 30;  // + codec choice (0 auto .. 3 AV1)
inline constexpr std::uint32_t kVideoLast = 33;
inline constexpr std::uint32_t kMonitorFirst = 40;  // + position in the monitor list
inline constexpr std::uint32_t kMonitorLast = 59;
inline constexpr std::uint32_t kQuit = 99;
inline constexpr std::uint32_t kRemoveFirst = 1000;  // + position in the store
}  // namespace tray_command

inline constexpr std::size_t kMenuMonitors = 20;

struct MenuItem {
    enum class Kind : std::uint8_t { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::uint32_t id = tray_command::kNone;
    std::string text;
    bool checked = false;
    bool grayed = false;
    std::vector<MenuItem> children;  // of a submenu
};

// What a platform's menu holds beside the common items: where no firewall rule of ours exists
// the firewall item is left out; where the virtual gamepads need no driver the driver item is
// left out, or says how to make the gamepad device usable.
enum class GamepadMenuItem : std::uint8_t { Driver, None, UinputMissing };
struct TrayMenuPlatform {
    bool firewall_item = true;
    GamepadMenuItem gamepad = GamepadMenuItem::Driver;
    Text autostart = Text::MenuAutostart;
};

// What the menu shows, copied from the state when it opens.
struct TrayMenuState {
    TrayMenuPlatform platform;
    std::string status;
    bool firewall_ok = false;
    bool pairing_open = false;
    std::vector<std::string> headset_names;  // in store order
    CodecChoice codec_choice = CodecChoice::Auto;
    std::optional<std::vector<MonitorInfo>> monitors;  // absent when the list cannot be read
    std::string displayed_monitor;
    bool audio_enabled = true;
    bool installer_running = false;
    bool driver_present = false;
    bool paused = false;
    bool autostart = false;
};

std::vector<MenuItem> build_tray_menu(const TrayMenuState& state, Lang lang);

// "Screen " + the digits that end the device name ("?" when there are none).
std::string monitor_label(std::string_view device_name, Lang lang);
std::string hint_right_click(std::string_view item, Lang lang);
std::string hint_connect(std::string_view item, Lang lang);
std::string confirm_remove_text(std::string_view name, Lang lang);

// The longest prefix of valid UTF-8 `text` that fits in `units` UTF-16 units (never half a pair).
std::string cut_utf16(std::string_view text, std::size_t units);

inline constexpr std::size_t kTooltipUnits = 127;
inline constexpr std::size_t kBalloonTitleUnits = 63;
inline constexpr std::size_t kBalloonTextUnits = 255;

// "veilcast — " + the status, cut to fit the notification icon's tooltip.
std::string tray_tooltip(std::string_view status);

// 3 when paused whatever the status; else 1 connected, 2 pairing, 0 otherwise.
std::size_t tray_icon_index(bool paused, std::uint8_t status_kind);

struct Balloon {
    std::string title;
    std::string text;
    bool operator==(const Balloon&) const = default;
};

// The blocked-by-the-firewall balloon, else the running one when no headset is paired yet.
std::optional<Balloon> startup_balloon(bool firewall_ok, bool has_headsets, Lang lang);

}  // namespace veilcast
