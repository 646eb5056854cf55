#include "shell/linux/dbus_menu.hpp"

#include <algorithm>
#include <cstring>

#include "core/log.hpp"
#include "shell/linux/glib_owners.hpp"

namespace veilcast {

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

std::vector<std::string> string_list(GVariant* strings) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const gchar* value = nullptr;
    while (g_variant_iter_next(&iter, "&s", &value)) out.emplace_back(value);
    return out;
}

std::vector<std::int32_t> id_list(GVariant* ids) {
    std::vector<std::int32_t> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) out.push_back(id);
    return out;
}

GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

}  // namespace

DbusMenuExport::DbusMenuExport(GDBusConnection* connection, Build build, Run run)
    : connection_(connection), build_(std::move(build)), run_(std::move(run)) {
    model_.update(build_());
    static const GDBusInterfaceVTable vtable = {
        &DbusMenuExport::on_method, &DbusMenuExport::on_get_property, nullptr, {nullptr}};
    GError* error = nullptr;
    registration_ = g_dbus_connection_register_object(connection_, kDbusMenuPath, introspection()->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    if (registration_ == 0) log_line(take_gerror("tray: cannot export the menu", error));
}

DbusMenuExport::~DbusMenuExport() {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
}

bool DbusMenuExport::refresh() {
    const DbusMenuModel::Change change = model_.update(build_());
    if (change == DbusMenuModel::Change::None || registration_ == 0) return change != DbusMenuModel::Change::None;
    if (change == DbusMenuModel::Change::Layout) {
        g_dbus_connection_emit_signal(connection_, nullptr, kDbusMenuPath, kInterface, "LayoutUpdated",
                                      g_variant_new("(ui)", model_.revision(), 0), nullptr);
    } else {
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        for (const std::int32_t id : model_.changed()) {
            g_variant_builder_add(&updated, "(i@a{sv})", id, properties_of(*model_.find(id), {}));
        }
        g_dbus_connection_emit_signal(connection_, nullptr, kDbusMenuPath, kInterface, "ItemsPropertiesUpdated",
                                      g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
    }
    return true;
}

GVariant* DbusMenuExport::properties_of(const DbusMenuNode& node, const std::vector<std::string>& names) const {
    auto wanted = [&names](const char* name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (node.separator) {
        if (wanted("type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else if (node.id != 0 && wanted("label")) {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(node.label.c_str()));
    }
    if (!node.enabled && !node.separator && node.id != 0 && wanted("enabled")) {
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(FALSE));
    }
    if (node.toggle) {
        if (wanted("toggle-type"))
            g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        if (wanted("toggle-state"))
            g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(node.checked ? 1 : 0));
    }
    if (node.submenu && wanted("children-display")) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
}

GVariant* DbusMenuExport::layout_of(std::int32_t id, int depth, const std::vector<std::string>& names) const {
    const DbusMenuNode& node = *model_.find(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (const std::int32_t child : node.children) {
            g_variant_builder_add(&children, "v", layout_of(child, depth < 0 ? -1 : depth - 1, names));
        }
    }
    return g_variant_new("(i@a{sv}av)", node.id, properties_of(node, names), &children);
}

bool DbusMenuExport::clicked(std::int32_t id, const char* event) {
    if (model_.find(id) == nullptr) return false;
    if (std::strcmp(event, "clicked") != 0) return true;
    const std::optional<std::uint32_t> command = model_.command_of(id);
    if (!command) return true;
    run_later([run = run_, chosen = *command] { run(chosen); });
    return true;
}

void DbusMenuExport::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<DbusMenuExport*>(data);
    const std::string name(method);
    if (name == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = -1;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const std::vector<std::string> wanted = string_list(names);
        g_variant_unref(names);
        if (self.model_.find(parent) == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                                  parent);
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", self.model_.revision(), self.layout_of(parent, depth, wanted)));
    } else if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        const std::vector<std::string> wanted = string_list(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        for (const std::int32_t id : id_list(ids)) {
            if (const DbusMenuNode* node = self.model_.find(id)) {
                g_variant_builder_add(&out, "(i@a{sv})", id, self.properties_of(*node, wanted));
            }
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        const DbusMenuNode* node = self.model_.find(id);
        GVariant* value = nullptr;
        if (node != nullptr) {
            GVariant* props = self.properties_of(*node, {property});
            g_variant_ref_sink(props);
            value = g_variant_lookup_value(props, property, nullptr);
            g_variant_unref(props);
        }
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s on item %d", property, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        // Answered first: the command may ask a question and must not hold up the menu's host.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        (void)self.clicked(id, event);
    } else if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        std::vector<std::pair<std::int32_t, std::string>> list;
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) list.emplace_back(id, event);
        g_variant_iter_free(events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        for (const auto& [item, kind] : list) {
            if (self.model_.find(item) == nullptr) g_variant_builder_add(&errors, "i", item);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (const auto& [item, kind] : list) (void)self.clicked(item, kind.c_str());
    } else if (name == "AboutToShow") {
        // The menu is built again at every opening, as on Windows.
        const bool changed = self.refresh();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    } else if (name == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        const std::vector<std::int32_t> list = id_list(ids);
        g_variant_unref(ids);
        const bool changed = self.refresh();
        GVariantBuilder updates;
        GVariantBuilder errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        for (const std::int32_t id : list) {
            if (self.model_.find(id) == nullptr)
                g_variant_builder_add(&errors, "i", id);
            else if (changed)
                g_variant_builder_add(&updates, "i", id);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
    }
}

GVariant* DbusMenuExport::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                          GError** error, gpointer) {
    const std::string property(name);
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

}  // namespace veilcast
