/*
 * Puts a tray icon on D-Bus and keeps its look current. The constructor exports the object, claims
 * a bus name and then waits for the watcher, registering with it at each appearance; a failed step
 * leaves its reason in failure_ and skips the rest. Hosts read the properties through
 * on_get_property(), while update() replaces look_ and signals what changed so that they read
 * again. withdraw() undoes whichever steps succeeded, and the destructor calls it too.
 */
#include "shell/linux/status_notifier.hpp"

#include <unistd.h>

#include "app/state_icon.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "shell/linux/dbus_menu.hpp"
#include "shell/linux/glib_owners.hpp"

namespace veilcast {

namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls and property reads against this description, so each property listed
// needs a branch in on_get_property() that returns the type given here.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the whole process.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, ItemLook look)
    : connection_(connection), look_(std::move(look)) {
    // With process id 4321 the name is org.kde.StatusNotifierItem-4321-1.
    bus_name_ = format("org.kde.StatusNotifierItem-{}-1", static_cast<long>(::getpid()));
    // The third entry, the property setter, is null because the introspection declares read access
    // only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property, nullptr, {nullptr}};
    GError* error = nullptr;
    // The object is exported before the name is claimed, so a host that learns the name finds the
    // item already answering.
    registration_ = g_dbus_connection_register_object(connection_, kItemPath, introspection()->interfaces[0], &vtable,
                                                      this, nullptr, &error);
    if (registration_ == 0) {
        failure_ = take_gerror("cannot export the tray icon", error);
        return;
    }
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: the name is ours at once or not at all.
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        failure_ = take_gerror("cannot own the tray icon's bus name", error);
        return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: primary owner.
    if (result != 1) {
        failure_ = "the bus name " + bus_name_ + " is taken";
        return;
    }
    // Set only once the name is owned, so withdraw() does not ask to release one held by somebody
    // else.
    named_ = true;
    // Appeared fires at once when the watcher runs, and again whenever it comes back.
    watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &StatusNotifierItem::on_watcher_appeared, nullptr, this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() { withdraw(); }

// Each handle is cleared once released, so the destructor's call after an explicit one does
// nothing. The watch goes first, which keeps a returning watcher from registering an item that is
// being taken down.
void StatusNotifierItem::withdraw() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    if (named_) {
        // Blocks for up to 5 seconds; a failure is ignored and the name counts as released either
        // way.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        named_ = false;
    }
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<StatusNotifierItem*>(data)->register_with_watcher();
}

// Runs asynchronously, so a slow watcher does not stall the thread. The completion callback gets
// no pointer to the item and may therefore run after it is destroyed. A refusal is only logged:
// failure_ stays empty, and the next appearance of the watcher tries again.
void StatusNotifierItem::register_with_watcher() {
    g_dbus_connection_call(
        connection_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr)
                g_variant_unref(reply);
            else
                log_line(take_gerror("tray: the StatusNotifierWatcher refused the icon", error));
        },
        nullptr);
}

// Takes over a floating arguments value. Without an exported object there is nothing to signal, so
// the value is sunk and unreferenced here instead of being consumed by GDBus.
void StatusNotifierItem::emit(const char* signal, GVariant* arguments) {
    if (registration_ == 0) {
        if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
        return;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kInterface, signal, arguments, nullptr);
}

void StatusNotifierItem::update(ItemLook look) {
    const bool icon = look.pixmap != look_.pixmap;
    const bool tooltip = look.tooltip != look_.tooltip;
    const bool status = look.status != look_.status;
    // Stored after the comparisons, which need the old look, and before any signal, since hosts
    // answer a signal by reading the property back. A change of tooltip alone sends just
    // NewToolTip.
    look_ = std::move(look);
    if (icon) {
        // Both icon properties serve the same picture, so both are announced.
        emit("NewIcon", nullptr);
        emit("NewAttentionIcon", nullptr);
    }
    if (tooltip) emit("NewToolTip", nullptr);
    if (status) emit("NewStatus", g_variant_new("(s)", look_.status.c_str()));
}

// Builds a list with a single size. For 32 x 32 pixels at 4 bytes each the data is 4096 bytes,
// copied out of look_, so a later update() does not alter it.
GVariant* StatusNotifierItem::pixmap_variant() const {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, look_.pixmap.data(), look_.pixmap.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(kIconSize), static_cast<gint32>(kIconSize), bytes);
    return g_variant_builder_end(&pixmaps);
}

// Every declared method lands here and gets an empty reply, which matches their lack of out
// arguments; with no reply the caller would wait for its timeout.
void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                   GDBusMethodInvocation* invocation, gpointer) {
    // ItemIsMenu: hosts open the menu on a click; the activations have nothing else to do.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* name, GError** error, gpointer data) {
    const auto& self = *static_cast<StatusNotifierItem*>(data);
    const std::string property(name);
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id" || property == "Title") return g_variant_new_string("veilcast");
    if (property == "Status") return g_variant_new_string(self.look_.status.c_str());
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (property == "IconPixmap" || property == "AttentionIconPixmap") return self.pixmap_variant();
    if (property == "OverlayIconPixmap") return empty_pixmaps();
    if (property == "ToolTip") {
        // The fields are icon name, icon pixmaps, title and text; the tooltip goes in as the
        // title.
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self.look_.tooltip.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(kDbusMenuPath);
    // Every property in the introspection has a branch above, so this catches one added there
    // alone. A null result must come with an error set.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

}  // namespace veilcast
