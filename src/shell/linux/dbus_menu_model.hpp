// The tray menu as the nodes of a com.canonical.dbusmenu layout: node 0 is the root; a command
// item keeps its command identifier as its node id; information items, separators and submenus
// get ids from kFirstStructureId on, in menu order. update() answers whether only properties or
// the structure changed, so the exporter sends ItemsPropertiesUpdated or LayoutUpdated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray_menu.hpp"

namespace veilcast {

inline constexpr std::int32_t kFirstStructureId = 100000;

struct DbusMenuNode {
    std::int32_t id = 0;
    bool separator = false;
    bool submenu = false;  // "children-display" "submenu"
    std::string label;     // with "_" doubled: dbusmenu reads one as an access key
    bool enabled = true;
    bool toggle = false;                          // "toggle-type" "checkmark"
    bool checked = false;                         // "toggle-state" 1
    std::uint32_t command = tray_command::kNone;  // what a click runs (kNone: nothing)
    std::vector<std::int32_t> children;
    bool operator==(const DbusMenuNode&) const = default;
};

// The label as dbusmenu shows `text` ("_" marks an access key, "__" is one underscore).
std::string dbus_menu_label(std::string_view text);

// Whether the item shows a check box: the toggles, the video formats and the screens.
bool is_toggle_command(std::uint32_t command);

class DbusMenuModel {
public:
    enum class Change { None, Properties, Layout };

    DbusMenuModel();

    // Replaces the menu; the revision moves on with any change.
    Change update(const std::vector<MenuItem>& items);

    std::uint32_t revision() const { return revision_; }
    const DbusMenuNode* find(std::int32_t id) const;
    // The nodes whose properties differ from the previous update (after a Properties change).
    const std::vector<std::int32_t>& changed() const { return changed_; }
    // The command a click on `id` runs, when it is an enabled command item of this menu.
    std::optional<std::uint32_t> command_of(std::int32_t id) const;

private:
    std::map<std::int32_t, DbusMenuNode> nodes_;
    std::vector<std::int32_t> changed_;
    std::uint32_t revision_ = 1;
};

}  // namespace veilcast
