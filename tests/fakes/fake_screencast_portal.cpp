#include "fakes/fake_screencast_portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

namespace veilcast::test {

namespace {

constexpr char kIntrospection[] =
    "<node>"
    " <interface name='org.freedesktop.portal.ScreenCast'>"
    "  <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='o' direction='out'/></method>"
    "  <method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='OpenPipeWireRemote'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='h' direction='out'/></method>"
    "  <property name='version' type='u' access='read'/>"
    "  <property name='AvailableSourceTypes' type='u' access='read'/>"
    "  <property name='AvailableCursorModes' type='u' access='read'/>"
    " </interface>"
    " <interface name='org.freedesktop.portal.Session'>"
    "  <method name='Close'/>"
    " </interface>"
    "</node>";

std::string sender_part(const char* sender) {
    std::string s(sender[0] == ':' ? sender + 1 : sender);
    for (char& c : s) {
        if (c == '.') c = '_';
    }
    return s;
}

std::string option_string(GVariant* options, const char* key) {
    const char* value = nullptr;
    if (g_variant_lookup(options, key, "&s", &value)) return value;
    return "";
}

}  // namespace

struct FakeScreenCastPortal::State {
    std::mutex mutex;
    FakePortalScript script;
    FakePortalSeen seen;
    std::string client;  // the unique name of the last session's client

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* info = nullptr;

    void respond(const char* destination, const std::string& request, std::uint32_t code, GVariant* results) {
        g_dbus_connection_emit_signal(connection, destination, request.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    void call(const char* sender, const char*, const char* interface, const char* method, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
        std::lock_guard lock(mutex);
        const std::string who = sender_part(sender);
        if (std::string(interface) == "org.freedesktop.portal.Session") {
            seen.closed_by_client = true;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const std::string name = method;
        if (name == "OpenPipeWireRemote") {
            int pair[2] = {-1, -1};
            if (!script.pipewire_socket.empty()) {
                pair[0] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, script.pipewire_socket.c_str(), sizeof address.sun_path - 1);
                if (pair[0] >= 0 && ::connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(pair[0]);
                    pair[0] = -1;
                }
            } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                pair[0] = -1;
            }
            if (pair[0] < 0) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "no socket");
                return;
            }
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[0], 1);  // takes pair[0]
            if (pair[1] >= 0) ::close(pair[1]);
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
            g_object_unref(fds);
            return;
        }
        GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
        const std::string request =
            "/org/freedesktop/portal/desktop/request/" + who + "/" + option_string(options, "handle_token");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (name == "CreateSession") {
            seen = FakePortalSeen{};
            client = sender;
            seen.session_path =
                "/org/freedesktop/portal/desktop/session/" + who + "/" + option_string(options, "session_handle_token");
            g_dbus_connection_register_object(connection, seen.session_path.c_str(), info->interfaces[1], &vtable, this,
                                              nullptr, nullptr);
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(seen.session_path.c_str()));
            respond(sender, request, 0, g_variant_builder_end(&results));
        } else if (name == "SelectSources") {
            const char* token = nullptr;
            if (g_variant_lookup(options, "restore_token", "&s", &token)) seen.restore_token = token;
            std::uint32_t value = 0;
            if (g_variant_lookup(options, "persist_mode", "u", &value)) seen.persist_mode = value;
            if (g_variant_lookup(options, "cursor_mode", "u", &value)) seen.cursor_mode = value;
            respond(sender, request, 0, g_variant_builder_end(&results));
        } else if (name == "Start") {
            ++seen.starts;
            if (!script.answer_start) {
                g_variant_builder_clear(&results);
            } else {
                GVariantBuilder stream;
                g_variant_builder_init(&stream, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&stream, "{sv}", "position", g_variant_new("(ii)", 0, 0));
                g_variant_builder_add(&stream, "{sv}", "size", g_variant_new("(ii)", 1280, 720));
                GVariantBuilder streams;
                g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
                g_variant_builder_add(&streams, "(u@a{sv})", script.node_id, g_variant_builder_end(&stream));
                g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
                if (!script.restore_token.empty())
                    g_variant_builder_add(&results, "{sv}", "restore_token",
                                          g_variant_new_string(script.restore_token.c_str()));
                respond(sender, request, script.start_response, g_variant_builder_end(&results));
            }
        } else {
            g_variant_builder_clear(&results);
        }
        g_variant_unref(options);
    }

    GVariant* property(const char* name) {
        std::lock_guard lock(mutex);
        const std::string p = name;
        if (p == "version") return g_variant_new_uint32(script.version);
        if (p == "AvailableSourceTypes") return g_variant_new_uint32(1);
        if (p == "AvailableCursorModes") return g_variant_new_uint32(script.cursor_modes);
        return nullptr;
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<State*>(data)->call(sender, path, interface, method, parameters, invocation);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer data) {
        GVariant* value = static_cast<State*>(data)->property(name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", name);
        return value;
    }
    static constexpr GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
};

FakeScreenCastPortal::FakeScreenCastPortal(const std::string& bus_address, FakePortalScript script)
    : state_(std::make_unique<State>()) {
    state_->script = std::move(script);
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, bus_address, started = std::move(started)]() mutable {
        State& s = *state_;
        s.context = g_main_context_new();
        g_main_context_push_thread_default(s.context);
        s.loop = g_main_loop_new(s.context, FALSE);
        GError* error = nullptr;
        s.connection = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!s.connection) {
            started.set_value(std::string("cannot reach the bus: ") + error->message);
            g_error_free(error);
            g_main_context_pop_thread_default(s.context);
            return;
        }
        s.info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        bool screencast;
        {
            std::lock_guard lock(s.mutex);
            screencast = s.script.screencast;
        }
        if (screencast) {
            g_dbus_connection_register_object(s.connection, "/org/freedesktop/portal/desktop", s.info->interfaces[0],
                                              &State::vtable, &s, nullptr, nullptr);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        std::uint32_t answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        started.set_value(answer == 1 ? "" : "cannot own org.freedesktop.portal.Desktop");
        g_main_loop_run(s.loop);
        g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
        g_object_unref(s.connection);
        g_dbus_node_info_unref(s.info);
        g_main_context_pop_thread_default(s.context);
    });
    error_ = result.get();
}

FakeScreenCastPortal::~FakeScreenCastPortal() {
    if (state_->loop) {
        g_main_context_invoke(
            state_->context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            state_->loop);
    }
    thread_.join();
    if (state_->loop) g_main_loop_unref(state_->loop);
    if (state_->context) g_main_context_unref(state_->context);
}

FakePortalSeen FakeScreenCastPortal::seen() {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

void FakeScreenCastPortal::set_script(FakePortalScript script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
}

void FakeScreenCastPortal::close_session() {
    std::lock_guard lock(state_->mutex);
    g_dbus_connection_emit_signal(
        state_->connection, state_->client.c_str(), state_->seen.session_path.c_str(), "org.freedesktop.portal.Session",
        "Closed", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr);
}

}  // namespace veilcast::test
