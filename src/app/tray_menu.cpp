#include "app/tray_menu.hpp"

#include "core/format.hpp"
#include "core/strings.hpp"
#include "encoder/codec.hpp"

namespace veilcast {

namespace {

MenuItem item(std::uint32_t id, std::string text, bool checked = false) {
    MenuItem out;
    out.id = id;
    out.text = std::move(text);
    out.checked = checked;
    return out;
}

// An information row pairs the kNone identifier with the grey flag, so it shows text and stands
// for no command.
MenuItem info(std::string text) {
    MenuItem out = item(tray_command::kNone, std::move(text));
    out.grayed = true;
    return out;
}

MenuItem separator() {
    MenuItem out;
    out.kind = MenuItem::Kind::Separator;
    return out;
}

MenuItem submenu(std::string text, std::vector<MenuItem> children) {
    MenuItem out;
    out.kind = MenuItem::Kind::Submenu;
    out.text = std::move(text);
    out.children = std::move(children);
    return out;
}

std::string_view codec_short_name(CodecChoice choice) {
    const std::optional<Codec> codec = chosen_codec(choice);
    return codec ? codec_display_name(*codec) : std::string_view("Auto");
}

// The identifier encodes the position in names: the third headset gets 1000 + 2 = 1002. The order
// must therefore match the store's. With no headset, one greyed row keeps the submenu from being
// empty, while its title still shows the count 0.
MenuItem headsets_submenu(const std::vector<std::string>& names, Lang lang) {
    std::vector<MenuItem> children;
    for (std::size_t i = 0; i < names.size(); ++i) {
        children.push_back(item(tray_command::kRemoveFirst + static_cast<std::uint32_t>(i),
                                format(text(Text::MenuRemoveHeadset, lang), names[i])));
    }
    if (children.empty()) children.push_back(info(std::string(text(Text::MenuNone, lang))));
    return submenu(format(text(Text::MenuHeadsets, lang), names.size()), std::move(children));
}

MenuItem video_submenu(CodecChoice choice, Lang lang) {
    std::vector<MenuItem> children;
    children.push_back(item(tray_command::kVideoFirst, std::string(text(Text::MenuVideoAuto, lang))));
    for (std::uint8_t codec = 1; codec <= 3; ++codec) {
        children.push_back(
            item(tray_command::kVideoFirst + codec, std::string(codec_display_name(static_cast<Codec>(codec)))));
    }
    children[static_cast<std::size_t>(choice)].checked = true;
    return submenu(format(text(Text::MenuVideoFormat, lang), codec_short_name(choice)), std::move(children));
}

MenuItem screen_submenu(const std::vector<MonitorInfo>& monitors, const std::string& displayed, Lang lang) {
    std::vector<MenuItem> children;
    std::optional<std::string> displayed_label;
    for (std::size_t i = 0; i < monitors.size() && i < kMenuMonitors; ++i) {
        const MonitorInfo& monitor = monitors[i];
        const std::string label = monitor_label(monitor.name, lang);
        const bool primary = monitor.rect.left == 0 && monitor.rect.top == 0;
        const bool shown = monitor.name == displayed;
        if (shown) displayed_label = label;
        children.push_back(item(tray_command::kMonitorFirst + static_cast<std::uint32_t>(i),
                                format(text(primary ? Text::MenuMonitorPrimary : Text::MenuMonitor, lang), label,
                                       monitor.rect.right - monitor.rect.left, monitor.rect.bottom - monitor.rect.top),
                                shown));
    }
    std::string title = displayed_label ? format(text(Text::MenuScreenOf, lang), *displayed_label)
                                        : std::string(text(Text::MenuScreen, lang));
    return submenu(std::move(title), std::move(children));
}

}  // namespace

std::vector<MenuItem> build_tray_menu(const TrayMenuState& state, Lang lang) {
    auto says = [lang](Text id) { return std::string(text(id, lang)); };
    std::vector<MenuItem> menu;
    menu.push_back(info(state.status));
    menu.push_back(separator());
    if (!state.platform.firewall_item) {
    } else if (state.firewall_ok) {
        menu.push_back(info(says(Text::MenuFirewallAllowed)));
    } else {
        menu.push_back(item(tray_command::kFirewall, "⚠ " + says(Text::MenuFirewallAction)));
    }
    menu.push_back(item(tray_command::kPair, says(state.pairing_open ? Text::MenuCancelPairing : Text::MenuPair)));
    menu.push_back(headsets_submenu(state.headset_names, lang));
    menu.push_back(video_submenu(state.codec_choice, lang));
    if (state.monitors && state.monitors->size() > 1) {
        menu.push_back(screen_submenu(*state.monitors, state.displayed_monitor, lang));
    }
    menu.push_back(separator());
    menu.push_back(item(tray_command::kSound, says(Text::MenuSound), state.audio_enabled));
    switch (state.platform.gamepad) {
        case GamepadMenuItem::Driver:
            if (state.installer_running)
                menu.push_back(info(says(Text::MenuGamepadInstalling)));
            else if (state.driver_present)
                menu.push_back(info(says(Text::MenuGamepadInstalled)));
            else
                menu.push_back(item(tray_command::kInstallDriver, says(Text::MenuGamepadInstall)));
            break;
        case GamepadMenuItem::UinputMissing: menu.push_back(info(says(Text::MenuGamepadUinputMissing))); break;
        case GamepadMenuItem::None: break;
    }
    menu.push_back(item(tray_command::kPause, says(Text::MenuPause), state.paused));
    menu.push_back(item(tray_command::kAutostart, says(state.platform.autostart), state.autostart));
    menu.push_back(item(tray_command::kOpenLog, says(Text::MenuOpenLog)));
    menu.push_back(item(tray_command::kErase, says(Text::MenuErase)));
    menu.push_back(separator());
    menu.push_back(item(tray_command::kQuit, says(Text::MenuQuit)));
    return menu;
}

// Walks back from the end over ASCII digits: "DISPLAY12" stops after the Y and leaves "12". Digits
// earlier in the name are ignored.
std::string monitor_label(std::string_view device_name, Lang lang) {
    std::size_t start = device_name.size();
    while (start > 0 && device_name[start - 1] >= '0' && device_name[start - 1] <= '9') --start;
    const std::string_view digits = device_name.substr(start);
    return format(text(Text::MonitorLabel, lang), digits.empty() ? std::string_view("?") : digits);
}

std::string hint_right_click(std::string_view item_text, Lang lang) {
    return format(text(Text::HintRightClick, lang), item_text);
}

std::string hint_connect(std::string_view item_text, Lang lang) {
    return format(text(Text::HintConnect, lang), item_text);
}

std::string confirm_remove_text(std::string_view name, Lang lang) {
    return format(text(Text::ConfirmRemove, lang), name);
}

// Advances one whole code point at a time, so the cut never falls inside a UTF-8 sequence.
std::string cut_utf16(std::string_view text_in, std::size_t units) {
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text_in.size()) {
        std::size_t next = pos;
        const char32_t code_point = next_code_point(text_in, next);
        // Code points above 0xFFFF take a surrogate pair. With units = 2, "a" followed by an emoji
        // needs 1 + 2 = 3, so only "a" is kept.
        const std::size_t width = code_point > 0xFFFF ? 2 : 1;
        if (used + width > units) break;
        used += width;
        pos = next;
    }
    return std::string(text_in.substr(0, pos));
}

// The limit covers the prefix too: it takes 11 UTF-16 units, leaving 116 of the 127 for the
// status.
std::string tray_tooltip(std::string_view status) {
    std::string tip = "veilcast — ";
    tip += status;
    return cut_utf16(tip, kTooltipUnits);
}

std::size_t tray_icon_index(bool paused, std::uint8_t status_kind) {
    if (paused) return 3;
    if (status_kind == 1) return 1;
    if (status_kind == 2) return 2;
    return 0;
}

// A blocked firewall comes first even when no headset is paired, so at most one balloon results.
// Each hint quotes the text of the menu row to choose, taken from the same Text entry as the menu.
std::optional<Balloon> startup_balloon(bool firewall_ok, bool has_headsets, Lang lang) {
    if (!firewall_ok) {
        return Balloon{std::string(text(Text::BalloonBlockedTitle, lang)),
                       hint_right_click(text(Text::MenuFirewallAction, lang), lang)};
    }
    if (!has_headsets) {
        return Balloon{std::string(text(Text::BalloonRunningTitle, lang)),
                       hint_connect(text(Text::MenuPair, lang), lang)};
    }
    return std::nullopt;
}

}  // namespace veilcast
