#include "shell/linux/dbus_menu_model.hpp"

namespace veilcast {

namespace {

struct Builder {
    std::map<std::int32_t, DbusMenuNode> nodes;
    std::int32_t next_structure_id = kFirstStructureId;

    std::int32_t add(const MenuItem& item) {
        DbusMenuNode node;
        const bool command = item.kind == MenuItem::Kind::Item && item.id != tray_command::kNone;
        node.id = command ? static_cast<std::int32_t>(item.id) : next_structure_id++;
        node.separator = item.kind == MenuItem::Kind::Separator;
        node.submenu = item.kind == MenuItem::Kind::Submenu;
        if (!node.separator) node.label = dbus_menu_label(item.text);
        node.enabled = !item.grayed && (command || node.submenu);
        node.toggle = command && (item.checked || is_toggle_command(item.id));
        node.checked = item.checked;
        node.command = command ? item.id : tray_command::kNone;
        for (const MenuItem& child : item.children) node.children.push_back(add(child));
        const std::int32_t id = node.id;
        nodes[id] = std::move(node);
        return id;
    }
};

bool same_structure(const std::map<std::int32_t, DbusMenuNode>& a, const std::map<std::int32_t, DbusMenuNode>& b) {
    if (a.size() != b.size()) return false;
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
        if (left->first != right->first || left->second.children != right->second.children ||
            left->second.separator != right->second.separator || left->second.submenu != right->second.submenu) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string dbus_menu_label(std::string_view text) {
    std::string label;
    label.reserve(text.size());
    for (const char c : text) {
        label += c;
        if (c == '_') label += '_';
    }
    return label;
}

bool is_toggle_command(std::uint32_t command) {
    using namespace tray_command;
    return command == kSound || command == kPause || command == kAutostart ||
           (command >= kVideoFirst && command <= kVideoLast) || (command >= kMonitorFirst && command <= kMonitorLast);
}

DbusMenuModel::DbusMenuModel() {
    DbusMenuNode root;
    root.submenu = true;
    nodes_[0] = root;
}

DbusMenuModel::Change DbusMenuModel::update(const std::vector<MenuItem>& items) {
    Builder builder;
    DbusMenuNode root;
    root.submenu = true;
    for (const MenuItem& item : items) root.children.push_back(builder.add(item));
    builder.nodes[0] = std::move(root);

    changed_.clear();
    Change change = Change::None;
    if (!same_structure(nodes_, builder.nodes)) {
        change = Change::Layout;
    } else {
        for (const auto& [id, node] : builder.nodes) {
            if (!(nodes_.at(id) == node)) changed_.push_back(id);
        }
        if (!changed_.empty()) change = Change::Properties;
    }
    if (change != Change::None) ++revision_;
    nodes_ = std::move(builder.nodes);
    return change;
}

const DbusMenuNode* DbusMenuModel::find(std::int32_t id) const {
    const auto found = nodes_.find(id);
    return found == nodes_.end() ? nullptr : &found->second;
}

std::optional<std::uint32_t> DbusMenuModel::command_of(std::int32_t id) const {
    const DbusMenuNode* node = find(id);
    if (node == nullptr || node->command == tray_command::kNone || !node->enabled) return std::nullopt;
    return node->command;
}

}  // namespace veilcast
