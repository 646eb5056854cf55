// The pieces of the Linux shell that are plain data: the menu as dbusmenu nodes and what a
// change of the menu is, the pictures' byte orders, the autostart entry's Exec quoting.
#include <gtest/gtest.h>

#include "app/state_icon.hpp"
#include "core/files.hpp"
#include "shell/linux/dbus_menu_model.hpp"
#include "shell/linux/icon_bytes.hpp"
#include "shell/linux/xdg_autostart.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

// The firewall and gamepad items are switched off, so the menu varies only with the two arguments.
// Headsets are named from zero: two of them are "Quest 0" and "Quest 1".
std::vector<MenuItem> menu_with(bool paused, std::size_t headsets) {
    TrayMenuState state;
    state.platform.firewall_item = false;
    state.platform.gamepad = GamepadMenuItem::None;
    state.status = "Waiting";
    state.paused = paused;
    for (std::size_t i = 0; i < headsets; ++i) state.headset_names.push_back("Quest " + std::to_string(i));
    return build_tray_menu(state, Lang::English);
}

// Id 0 is the root. Headset commands count up from 1000, so with one headset 1000 exists and 1001
// does not.
TEST(DbusMenuModel, CommandsKeepTheirIdsAndAClickRunsOnlyEnabledCommands) {
    DbusMenuModel model;
    ASSERT_EQ(model.update(menu_with(false, 1)), DbusMenuModel::Change::Layout);
    const DbusMenuNode* root = model.find(0);
    ASSERT_NE(root, nullptr);
    // The status (greyed information), then a separator: structure ids, not command 0.
    EXPECT_EQ(root->children[0], kFirstStructureId);
    EXPECT_FALSE(model.find(root->children[0])->enabled);
    EXPECT_TRUE(model.find(root->children[1])->separator);
    EXPECT_EQ(model.command_of(20), std::optional<std::uint32_t>(20));
    EXPECT_EQ(model.command_of(1000), std::optional<std::uint32_t>(1000));
    EXPECT_EQ(model.command_of(kFirstStructureId), std::nullopt);  // the status
    EXPECT_EQ(model.command_of(1001), std::nullopt);               // no second headset
    EXPECT_EQ(model.command_of(11), std::nullopt);                 // no firewall item here
    EXPECT_TRUE(model.find(20)->toggle);
    EXPECT_FALSE(model.find(99)->toggle);
}

// Pausing alters only the check mark of item 20, so the layout stands; a second headset adds a
// node and alters the layout. The revision stays put when an update brings nothing new.
TEST(DbusMenuModel, APropertyChangeIsNotALayoutChange) {
    DbusMenuModel model;
    model.update(menu_with(false, 1));
    const std::uint32_t first = model.revision();
    EXPECT_EQ(model.update(menu_with(false, 1)), DbusMenuModel::Change::None);
    EXPECT_EQ(model.revision(), first);
    ASSERT_EQ(model.update(menu_with(true, 1)), DbusMenuModel::Change::Properties);
    EXPECT_EQ(model.changed(), std::vector<std::int32_t>{20});
    EXPECT_TRUE(model.find(20)->checked);
    EXPECT_GT(model.revision(), first);
    EXPECT_EQ(model.update(menu_with(true, 2)), DbusMenuModel::Change::Layout);
}

// In a dbusmenu label a single underscore marks the next character as the access key, and a double
// one shows as a plain underscore.
TEST(DbusMenuModel, UnderscoresAreDoubledSoNoneBecomesAnAccessKey) {
    EXPECT_EQ(dbus_menu_label("Remove \"my_quest_\"…"), "Remove \"my__quest__\"…");
    EXPECT_EQ(dbus_menu_label("Pause"), "Pause");
}

TEST(IconBytes, PixmapIsArgbInNetworkOrderAndImageDataIsRgba) {
    const StateIconPixels blue = draw_state_icon(kStateIconColours[1]);
    const Bytes argb = argb32_network_order(blue);
    const Bytes rgba = rgba_bytes(blue);
    ASSERT_EQ(argb.size(), 4096u);
    ASSERT_EQ(rgba.size(), 4096u);
    // Row 10, column 3 of a 32 by 32 picture at four bytes a pixel: byte 1292 of 4096. The same
    // pixel is read from both buffers, so only the place of the alpha byte differs.
    const std::size_t screen = (10 * 32 + 3) * 4;  // 0xFF3AA0FF
    EXPECT_EQ((Bytes{argb.begin() + screen, argb.begin() + screen + 4}), (Bytes{0xFF, 0x3A, 0xA0, 0xFF}));
    EXPECT_EQ((Bytes{rgba.begin() + screen, rgba.begin() + screen + 4}), (Bytes{0x3A, 0xA0, 0xFF, 0xFF}));
    EXPECT_EQ((Bytes{argb.begin(), argb.begin() + 4}), (Bytes{0, 0, 0, 0}));
}

TEST(XdgAutostart, ExecQuotesThePathAndOnlyThatPathIsOurs) {
    struct Case {
        std::string exe;
        std::string exec;
    };
    // Two layers of escaping add up. Exec quoting puts a backslash before a quote, dollar,
    // backtick or backslash, and the desktop file's string rules then double each backslash. A
    // dollar so gets two in front, and one backslash in the path becomes four. A percent sign is
    // doubled because it starts a field code.
    for (const Case& c : {Case{"/usr/bin/veilcast", "Exec=\"/usr/bin/veilcast\""},
                          Case{"/home/a b/100%/veilcast", "Exec=\"/home/a b/100%%/veilcast\""},
                          Case{"/x/$HOME\"q`/veilcast", "Exec=\"/x/\\\\$HOME\\\\\"q\\\\`/veilcast\""},
                          Case{"/x/back\\slash", "Exec=\"/x/back\\\\\\\\slash\""}}) {
        const std::string entry = autostart_entry_text(c.exe);
        // The newlines on both sides make sure that the text is the whole line and not a part of a
        // longer one.
        EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
    }
    test::TempDir dir;
    const std::string path = dir.file("autostart/veilcast.desktop");
    ASSERT_TRUE(toggle_autostart_entry(path, "/usr/bin/veilcast"));
    EXPECT_TRUE(autostart_entry_ours(path, "/usr/bin/veilcast"));
    // A longer name and a parent folder must both fail, so a match on a prefix would not do.
    EXPECT_FALSE(autostart_entry_ours(path, "/usr/bin/veilcast2"));
    EXPECT_FALSE(autostart_entry_ours(path, "/usr/bin"));
    // Removal for another program's path must leave the file where it is.
    remove_autostart_entry(path, "/opt/other");
    EXPECT_TRUE(read_file(path).ok());
    remove_autostart_entry(path, "/usr/bin/veilcast");
    EXPECT_FALSE(read_file(path).ok());
}

}  // namespace

}  // namespace veilcast
