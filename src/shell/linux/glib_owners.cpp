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

void attach_idle(GMainContext* context, GSourceFunc run, gpointer data, GDestroyNotify free_data) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, run, data, free_data);
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace

void run_later(std::function<void()> task) {
    GMainContext* context = g_main_context_ref_thread_default();
    attach_idle(context, &run_task, new std::function<void()>(std::move(task)), &free_task);
    g_main_context_unref(context);
}

void TaskQueue::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // The queue itself is the source's data (made before any poster ran, so nothing new crosses
    // unseen); it holds the context, whose sources run only while the loop turns.
    attach_idle(context_, &TaskQueue::run_all, this, nullptr);
}

gboolean TaskQueue::run_all(gpointer data) {
    TaskQueue& queue = *static_cast<TaskQueue*>(data);
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(queue.mutex_);
        tasks.swap(queue.tasks_);
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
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
