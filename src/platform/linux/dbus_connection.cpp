/*
 * Pairs one bus connection with a main context of its own, and turns GLib's failures into Result
 * errors. A matching signal is queued on that context, and its handler runs when wait_until or
 * dispatch_pending iterates it. A blocking call does not iterate the context, so a signal arriving
 * meanwhile stays queued until the next wait. The list of subscriptions owns the handlers, and
 * GDBus holds bare pointers into it.
 */
#include "platform/linux/dbus_connection.hpp"

#include <gio/gunixfdlist.h>

#include <algorithm>

#include "core/environment.hpp"
#include "core/format.hpp"

namespace veilcast {

// Takes ownership of `error`: the message is copied into the text before the free, and the
// caller's pointer is dead afterwards. With a null error the text is `what` alone.
std::string gerror_text(const std::string& what, GError* error) {
    std::string text = error ? format("{}: {}", what, error->message) : what;
    if (error) g_error_free(error);
    return text;
}

Result<std::unique_ptr<DbusConnection>> DbusConnection::open_session_bus() {
    const auto address = env_var("DBUS_SESSION_BUS_ADDRESS");
    if (!address || address->empty())
        return make_error("the session bus is not reachable: DBUS_SESSION_BUS_ADDRESS is not set");
    return open(*address);
}

Result<std::unique_ptr<DbusConnection>> DbusConnection::open(const std::string& address) {
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the bus, which is what assigns the unique
    // name. Without a cancellable this blocks until the connection is up or has failed.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return make_error(gerror_text("the session bus is not reachable", error));
    // A private connection that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // The constructor is private, so make_unique cannot reach it. The object takes over the only
    // reference to the new context and the one to the connection.
    return std::unique_ptr<DbusConnection>(new DbusConnection(g_main_context_new(), connection));
}

DbusConnection::~DbusConnection() {
    // Unsubscribing comes first because GDBus holds pointers to the list's elements, which are
    // destroyed after this body.
    for (const Subscription& s : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, s.id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // Signals queued for the context before the unsubscription are dropped with it.
    g_main_context_unref(context_);
}

std::string DbusConnection::unique_name() const {
    const char* name = g_dbus_connection_get_unique_name(connection_);
    // GDBus may answer null, from which a std::string must not be built.
    return name ? name : "";
}

Result<VariantPtr> DbusConnection::call(const char* bus_name, const char* path, const char* interface,
                                        const char* method, GVariant* args, const char* reply_type,
                                        std::chrono::milliseconds timeout, GUnixFDList* fds, GUnixFDList** fds_out) {
    GError* error = nullptr;
    GVariantType* type = reply_type ? g_variant_type_new(reply_type) : nullptr;
    // The time-out is raised to at least 1 ms, because GDBus reads -1 as its own default: -1 or 0
    // becomes 1. A reply of another type than `type` counts as an error.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, bus_name, path, interface, method, args, type, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(std::max<std::chrono::milliseconds::rep>(1, timeout.count())), fds, fds_out, nullptr, &error);
    if (type) g_variant_type_free(type);
    if (!reply) return make_error(gerror_text(format("{}.{}", interface, method), error));
    return VariantPtr(reply);
}

Result<VariantPtr> DbusConnection::get_property(const char* bus_name, const char* path, const char* interface,
                                                const char* property, std::chrono::milliseconds timeout) {
    auto reply = call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface, property), "(v)", timeout);
    if (!reply) return std::move(reply).take_error();
    GVariant* value = nullptr;
    // Unpacking "v" gives a new reference to the inner value, so it outlives the reply. The "(v)"
    // passed to call guarantees that the format fits.
    g_variant_get(reply->get(), "(v)", &value);
    return VariantPtr(value);
}

unsigned DbusConnection::subscribe(const char* sender, const char* interface, const char* member, const char* path,
                                   SignalHandler handler) {
    // The element is created before subscribing because its address becomes the callback's data. A
    // std::list keeps that address valid while other subscriptions come and go.
    Subscription& s = subscriptions_.emplace_back();
    s.handler = std::move(handler);
    auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) { static_cast<Subscription*>(data)->handler(parameters); };
    // The handler runs in the context that is the thread's default when subscribing.
    g_main_context_push_thread_default(context_);
    s.id = g_dbus_connection_signal_subscribe(connection_, sender, interface, member, path, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &s, nullptr);
    g_main_context_pop_thread_default(context_);
    return s.id;
}

void DbusConnection::unsubscribe(unsigned id) {
    // GDBus checks that a subscription still exists before it calls a queued signal's handler.
    g_dbus_connection_signal_unsubscribe(connection_, id);
    // Erasing the element destroys the handler, so it must follow the unsubscription.
    subscriptions_.remove_if([id](const Subscription& s) { return s.id == id; });
}

bool DbusConnection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Dispatching before the first test lets signals already queued count, even with a
        // time-out of zero.
        dispatch_pending();
        if (done()) return true;
        // The cast truncates: with 0.4 ms left the count is 0 and the wait ends, so a timer is
        // always set for at least 1 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // One blocking iteration, woken by a signal or by this timer.
        GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(
            timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
        g_main_context_iteration(context_, TRUE);
        // When a signal ended the iteration the timer is still attached, and without this each
        // round would leave one more in the context. Destroying a timer that already fired does no
        // harm.
        g_source_destroy(timer);
        g_source_unref(timer);
    }
}

void DbusConnection::dispatch_pending() {
    // An iteration returns true when it dispatched something, so this ends once nothing is ready.
    while (g_main_context_iteration(context_, FALSE)) {}
}

}  // namespace veilcast
