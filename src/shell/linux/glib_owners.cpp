#include "shell/linux/glib_owners.hpp"

namespace veilcast {

GObjectPtr<GDBusConnection> connect_session_bus(std::string& error) {
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (address == nullptr) {
        error = take_gerror("no session bus", failure);
        return nullptr;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_free(address);
    if (connection == nullptr) {
        error = take_gerror("cannot connect to the session bus", failure);
        return nullptr;
    }
    // The process goes on when the bus goes away: the tray then ends on its own.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return GObjectPtr<GDBusConnection>(connection);
}

namespace {

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_later(std::function<void()> task, GMainContext* context) {
    GMainContext* target = context != nullptr ? g_main_context_ref(context) : g_main_context_ref_thread_default();
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &run_task, new std::function<void()>(std::move(task)), &free_task);
    g_source_attach(source, target);
    g_source_unref(source);
    g_main_context_unref(target);
}

bool bus_name_has_owner(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace veilcast
