/*
 * Builds tray menus from hand-filled states and compares them with expected text, in English and
 * French. A helper flattens the menu tree into lines of id, text and flags, so a change in order,
 * id, label, check mark or graying shows up in one comparison. Where a single item matters, a
 * prefix search picks it out of the top level instead. The later tests cover the strings around
 * the menu: monitor labels, hints, the startup balloon, the tooltip with its length limit, and the
 * choice of icon.
 */
#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

#include "core/format.hpp"

namespace veilcast {

namespace {

// Takes a size but stores edges: left 2560 with width 1920 gives a right edge of 4480. Nothing but
// the name and rect is set here, yet the English menu below expects "(primary)" on the screen at
// 0,0.
MonitorInfo monitor(std::string name, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
    MonitorInfo info;
    info.name = std::move(name);
    info.rect = {left, top, left + width, top + height};
    return info;
}

// Searches the top level, not the children of submenus, and returns the first match or null. The
// pointer refers into the vector passed in, so that vector has to outlive it.
const MenuItem* find_text_prefix(const std::vector<MenuItem>& items, std::string_view prefix) {
    for (const MenuItem& item : items) {
        // Searching backwards from position 0 can match nowhere but at the start, which makes this
        // a starts-with test.
        if (item.text.rfind(prefix, 0) == 0) return &item;
    }
    return nullptr;
}

// One line per item: "id|text|flags", submenus indented, so a whole menu compares at once.
void describe(const std::vector<MenuItem>& items, std::string& out, const std::string& indent) {
    for (const MenuItem& item : items) {
        // Separators print as dashes without id or flags, so their place in the menu is still
        // compared.
        if (item.kind == MenuItem::Kind::Separator) {
            out += indent + "---\n";
            continue;
        }
        out += indent + format("{}|{}|{}{}\n", item.id, item.text, item.checked ? "x" : "", item.grayed ? "g" : "");
        // Children are appended to the same string right after their parent, two spaces deeper, so
        // the text keeps the order of the tree.
        if (item.kind == MenuItem::Kind::Submenu) describe(item.children, out, indent + "  ");
    }
}

std::string describe(const std::vector<MenuItem>& items) {
    std::string out;
    describe(items, out, "");
    return out;
}

}  // namespace

TEST(TrayMenu, WholeMenuInEnglish) {
    TrayMenuState state;
    state.status = "Waiting for the headset";
    state.firewall_ok = false;
    // Remove commands count up from 1000 in list order, so the second headset is expected at 1001.
    state.headset_names = {"Quest 3", "Quest Pro"};
    state.codec_choice = CodecChoice::Hevc;
    // The id follows the position in this list while the label follows the device name: DISPLAY12
    // is second, so it becomes "Screen 12" under id 41.
    state.monitors = std::vector<MonitorInfo>{monitor("\\\\.\\DISPLAY1", 0, 0, 2560, 1440),
                                              monitor("\\\\.\\DISPLAY12", 2560, 0, 1920, 1080)};
    // Matched by name against the list: it puts the check mark on id 41 and adds the screen to the
    // submenu title.
    state.displayed_monitor = "\\\\.\\DISPLAY12";
    state.audio_enabled = true;
    state.paused = false;
    state.autostart = true;
    EXPECT_EQ(describe(build_tray_menu(state, Lang::English)),
              "0|Waiting for the headset|g\n"
              "---\n"
              "11|⚠ Allow in Windows Firewall…|\n"
              "10|Pair a headset…|\n"
              "0|Paired headsets (2)|\n"
              "  1000|Remove \"Quest 3\"…|\n"
              "  1001|Remove \"Quest Pro\"…|\n"
              "0|Video format: HEVC|\n"
              "  30|Auto (AV1, else HEVC, else H.264)|\n"
              "  31|H.264|\n"
              "  32|HEVC|x\n"
              "  33|AV1|\n"
              "0|Displayed screen: Screen 12|\n"
              "  40|Screen 1: 2560×1440 (primary)|\n"
              "  41|Screen 12: 1920×1080|x\n"
              "---\n"
              "24|Sound in the headset|x\n"
              "25|Install the gamepad driver…|\n"
              "20|Pause|\n"
              "21|Start with Windows|x\n"
              "22|Open the log|\n"
              "23|Erase my data and quit…|\n"
              "---\n"
              "99|Quit|\n");
}

TEST(TrayMenu, WholeMenuInFrenchWithTheOtherStates) {
    TrayMenuState state;
    state.status = "En pause";
    // With the port allowed, the clickable item 11 gives way to a grayed line with id 0, which
    // carries no command.
    state.firewall_ok = true;
    // The pairing item keeps id 10 and changes its label from pairing to cancelling, so the
    // command's effect depends on the state.
    state.pairing_open = true;
    state.codec_choice = CodecChoice::Auto;
    state.monitors = std::vector<MonitorInfo>{monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080)};
    state.audio_enabled = false;
    state.driver_present = true;
    state.paused = true;
    EXPECT_EQ(describe(build_tray_menu(state, Lang::French)),
              "0|En pause|g\n"
              "---\n"
              "0|Pare-feu : autorisé (réseau local)|g\n"
              "10|Annuler l'appairage|\n"
              "0|Casques appairés (0)|\n"
              "  0|(aucun)|g\n"
              "0|Format vidéo : Auto|\n"
              "  30|Auto (AV1, sinon HEVC, sinon H.264)|x\n"
              "  31|H.264|\n"
              "  32|HEVC|\n"
              "  33|AV1|\n"
              "---\n"
              "24|Son dans le casque|\n"
              "0|Manettes : pilote installé|g\n"
              "20|Pause|x\n"
              "21|Démarrer avec Windows|\n"
              "22|Ouvrir le journal|\n"
              "23|Effacer mes données et quitter…|\n"
              "---\n"
              "99|Quitter|\n");
}

TEST(TrayMenu, EdgeCasesOfTheSubmenus) {
    TrayMenuState state;
    // Set together with driver_present to pin the precedence: the running installer decides the
    // gamepad text below.
    state.installer_running = true;
    state.driver_present = true;
    state.codec_choice = CodecChoice::Av1;
    std::vector<MonitorInfo> many;
    // One monitor more than the submenu takes, so the cut at 20 entries is exercised.
    for (int i = 1; i <= 21; ++i) many.push_back(monitor(format("\\\\.\\DISPLAY{}", i), i * 100, 0, 800, 600));
    state.monitors = many;
    state.displayed_monitor = "\\\\.\\DISPLAY21";  // not listed: the plain title
    const std::vector<MenuItem> menu = build_tray_menu(state, Lang::English);

    const MenuItem* video = find_text_prefix(menu, "Video format: ");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->text, "Video format: AV1");
    // Index 3 relies on the order Auto, H.264, HEVC, AV1.
    EXPECT_TRUE(video->children[3].checked);

    const MenuItem* screens = find_text_prefix(menu, "Displayed screen");
    ASSERT_NE(screens, nullptr);
    EXPECT_EQ(screens->text, "Displayed screen");
    // Fatal on a mismatch, because back() on an empty vector would be undefined.
    ASSERT_EQ(screens->children.size(), 20u);
    // Ids start at 40, so the twentieth entry has 40 + 19 = 59.
    EXPECT_EQ(screens->children.back().id, 59u);
    for (const MenuItem& item : screens->children) EXPECT_FALSE(item.checked) << item.text;

    const MenuItem* gamepads = find_text_prefix(menu, "Gamepads");
    ASSERT_NE(gamepads, nullptr);
    EXPECT_EQ(gamepads->text, "Gamepads: installing the driver…");
    EXPECT_TRUE(gamepads->grayed);

    // No readable monitor list, or a single monitor: no screen submenu.
    state.monitors.reset();
    // The menu is a temporary that dies at the end of this statement; the returned pointer may be
    // compared with null but not kept.
    EXPECT_EQ(find_text_prefix(build_tray_menu(state, Lang::English), "Displayed screen"), nullptr);
    state.monitors = std::vector<MonitorInfo>{monitor("\\\\.\\DISPLAY1", 0, 0, 800, 600)};
    EXPECT_EQ(find_text_prefix(build_tray_menu(state, Lang::English), "Displayed screen"), nullptr);
}

TEST(TrayMenu, APlatformWithoutFirewallRuleOrDriverLeavesThoseItemsOut) {
    TrayMenuState state;
    state.status = "Waiting";
    state.firewall_ok = false;  // even a blocked port shows no firewall item there
    state.autostart = true;
    state.platform.firewall_item = false;
    // The platform supplies the label alone: the item is still id 21 with its check mark.
    state.platform.autostart = Text::MenuAutostartLinux;
    state.platform.gamepad = GamepadMenuItem::None;
    // Audio and monitors keep their defaults here: sound is expected checked, and no screen
    // submenu appears.
    EXPECT_EQ(describe(build_tray_menu(state, Lang::English)),
              "0|Waiting|g\n"
              "---\n"
              "10|Pair a headset…|\n"
              "0|Paired headsets (0)|\n"
              "  0|(none)|g\n"
              "0|Video format: Auto|\n"
              "  30|Auto (AV1, else HEVC, else H.264)|x\n"
              "  31|H.264|\n"
              "  32|HEVC|\n"
              "  33|AV1|\n"
              "---\n"
              "24|Sound in the headset|x\n"
              "20|Pause|\n"
              "21|Start at login|x\n"
              "22|Open the log|\n"
              "23|Erase my data and quit…|\n"
              "---\n"
              "99|Quit|\n");
    state.platform.gamepad = GamepadMenuItem::UinputMissing;
    state.driver_present = false;
    // Kept in a named variable because the pointer found next refers into it.
    const std::vector<MenuItem> french = build_tray_menu(state, Lang::French);
    const MenuItem* gamepads = find_text_prefix(french, "Manettes");
    ASSERT_NE(gamepads, nullptr);
    EXPECT_EQ(gamepads->id, tray_command::kNone);
    EXPECT_TRUE(gamepads->grayed);
    // Looks for the device path alone, so the French wording around it can change freely.
    EXPECT_NE(gamepads->text.find("/dev/uinput"), std::string::npos) << gamepads->text;
}

TEST(TrayTexts, MonitorLabelTakesTheDigitsThatEndTheName) {
    EXPECT_EQ(monitor_label("\\\\.\\DISPLAY12", Lang::English), "Screen 12");
    EXPECT_EQ(monitor_label("\\\\.\\DISPLAY3", Lang::French), "Écran 3");
    // The name has a digit, but a letter ends it, so there is no number to show.
    EXPECT_EQ(monitor_label("DP-1a", Lang::English), "Screen ?");
    EXPECT_EQ(monitor_label("", Lang::English), "Screen ?");
    // The digits are copied as text rather than parsed, which keeps the leading zeros.
    EXPECT_EQ(monitor_label("007", Lang::English), "Screen 007");
}

TEST(TrayTexts, HintsAndQuestions) {
    EXPECT_EQ(hint_right_click("Allow in Windows Firewall…", Lang::English),
              "Right-click this icon > \"Allow in Windows Firewall…\".");
    EXPECT_EQ(hint_connect("Appairer un casque…", Lang::French),
              "Clic droit sur cette icône > « Appairer un casque… » pour connecter votre Quest.");
    EXPECT_EQ(confirm_remove_text("Quest 3", Lang::English),
              "Remove \"Quest 3\"?\nThis headset will no longer be able to connect without being "
              "paired again.");
    // A false first argument selects the firewall balloon even though the second is true; with
    // both true, as in the last case, there is no balloon at all.
    EXPECT_EQ(
        startup_balloon(false, true, Lang::English),
        (Balloon{"veilcast is blocked by the firewall", "Right-click this icon > \"Allow in Windows Firewall…\"."}));
    EXPECT_EQ(startup_balloon(true, false, Lang::French),
              (Balloon{"veilcast est lancé",
                       "Clic droit sur cette icône > « Appairer un casque… » pour connecter votre Quest."}));
    EXPECT_EQ(startup_balloon(true, true, Lang::English), std::nullopt);
}

TEST(TrayTexts, TooltipAndCutsCountUtf16Units) {
    EXPECT_EQ(tray_tooltip("Paused"), "veilcast — Paused");
    // "veilcast — " is 11 units: a long status keeps 116 of its characters.
    const std::string tip = tray_tooltip(std::string(200, 'a'));
    // 11 + 116 makes 127 units. The dash is one UTF-16 unit but three UTF-8 bytes, so a limit
    // counted in bytes would cut elsewhere.
    EXPECT_EQ(tip, "veilcast — " + std::string(116, 'a'));
    // A character outside the BMP takes two units and is never cut in half.
    const std::string clef = "\xF0\x9D\x84\x9E";
    // The clef needs units 3 and 4, so a limit of 3 drops it whole and a limit of 4 keeps it.
    EXPECT_EQ(cut_utf16("ab" + clef, 3), "ab");
    EXPECT_EQ(cut_utf16("ab" + clef, 4), "ab" + clef);
    // "é" is two bytes in UTF-8 but one unit, so it fits a limit of 1.
    EXPECT_EQ(cut_utf16("é€", 1), "é");
}

TEST(TrayTexts, IconIndexPutsPauseFirst) {
    EXPECT_EQ(tray_icon_index(false, 0), 0u);
    EXPECT_EQ(tray_icon_index(false, 1), 1u);
    EXPECT_EQ(tray_icon_index(false, 2), 2u);
    // A kind outside 0 to 2 falls back to icon 0.
    EXPECT_EQ(tray_icon_index(false, 9), 0u);
    for (std::uint8_t kind = 0; kind <= 2; ++kind) EXPECT_EQ(tray_icon_index(true, kind), 3u);
}

}  // namespace veilcast
