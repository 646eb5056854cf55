/*
 * Plays the desktop's side of a D-Bus session for tests: a status notifier watcher and a
 * notification server on one connection, which record what clients send. A thread of its own runs
 * a GLib main loop; incoming calls are answered there, and the public methods send their D-Bus
 * work to it through on_service_thread. What the calls record is guarded by mutex_, and the
 * getters return copies. Objects are registered before their bus name is requested, so a client
 * that sees the name also finds the object.
 */
#include "shell/desktop_services.hpp"

#include <future>

namespace veilcast::test {

namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

// GDBus checks incoming calls against this description before on_method runs, so the argument
// types here and the format strings there have to change together.
constexpr const char* kNotificationsXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)xml";

// Both objects share this table, and on_method tells them apart by interface. There is no setter
// because the described properties are read-only.
const GDBusInterfaceVTable kVtable = {
    &DesktopServices::on_method, &DesktopServices::on_get_property, nullptr, {nullptr}};

// The node owns its interfaces, so the extra reference is what keeps this one alive once the node
// is released.
GDBusInterfaceInfo* interface_of(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return info;
}

}  // namespace

// A context of its own means that callbacks run on the service thread and do not depend on the
// test running GLib's default loop.
DesktopServices::DesktopServices(const std::string& bus_address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    // The promise may be captured by reference because the constructor does not return before it
    // is set. The address is copied, since the thread outlives the argument.
    thread_ = std::thread([this, bus_address, &ready] {
        // GDBus delivers callbacks to the context that is the thread's default when an object is
        // registered. That is why registering has to happen on this thread, after the push.
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Set even when the connection failed, or the constructor would wait for ever. connection_
        // is then null, and the start methods return false.
        ready.set_value();
        g_main_loop_run(loop_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
}

DesktopServices::~DesktopServices() {
    // Unregistering needs the loop, so it comes before the quit. The round trip also proves that
    // the loop is running: a quit ahead of g_main_loop_run would be lost and the join would hang.
    // Without a connection both ids are still 0 and nothing is unregistered.
    on_service_thread([this] {
        if (watcher_registration_ != 0) g_dbus_connection_unregister_object(connection_, watcher_registration_);
        if (notifications_registration_ != 0) {
            g_dbus_connection_unregister_object(connection_, notifications_registration_);
        }
    });
    g_main_loop_quit(loop_);
    thread_.join();
    // Only after the join, because the thread uses the loop and the context until it ends.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Runs the task on the service thread and returns when it is done, so a task may capture the
// caller's locals by reference. It must not be called from a task or from on_method: GLib would
// run the lambda at once on the same thread, which would lock call_mutex_ a second time.
void DesktopServices::on_service_thread(const std::function<void()>& task) {
    // Handed over under a mutex of ours: GLib's own locks are invisible to thread checkers.
    std::unique_lock<std::mutex> lock(call_mutex_);
    call_ = &task;
    call_finished_ = false;
    // The caller still holds the mutex here, so the lambda cannot start on the task until the wait
    // below releases it.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            auto& self = *static_cast<DesktopServices*>(data);
            std::lock_guard<std::mutex> held(self.call_mutex_);
            (*self.call_)();
            self.call_finished_ = true;
            self.call_done_.notify_one();
            return G_SOURCE_REMOVE;
        },
        this);
    // The flag guards against spurious wake-ups and stays valid if the task finishes before the
    // wait begins.
    call_done_.wait(lock, [&] { return call_finished_; });
}

// Flag 4 asks the bus not to queue the request, so a name held by someone else fails at once.
// Reply 1 means that this call made the connection the owner; a name it already holds is answered
// with 4 and gives false.
bool DesktopServices::own(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
}

void DesktopServices::release(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

bool DesktopServices::start_watcher() {
    bool owned = false;
    on_service_thread([&] {
        if (connection_ == nullptr) return;
        // Stopping gives up only the name and leaves the object registered. A restart must skip
        // this step, since the path is already taken on this connection.
        if (watcher_registration_ == 0) {
            static GDBusInterfaceInfo* info = interface_of(kWatcherXml);
            watcher_registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info,
                                                                      &kVtable, this, nullptr, nullptr);
        }
        owned = own("org.kde.StatusNotifierWatcher");
    });
    return owned;
}

// Clients see the name lose its owner, as when a panel exits. The list is emptied too, so after a
// restart it holds only items that registered again.
void DesktopServices::stop_watcher() {
    on_service_thread([&] {
        release("org.kde.StatusNotifierWatcher");
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    });
}

bool DesktopServices::start_notifications(std::vector<std::string> capabilities) {
    {
        // Stored before the name is requested, because a client may ask for the capabilities as
        // soon as the name appears. The lock ends before the hand-over: on_method takes the same
        // mutex on the service thread, and holding it while waiting for that thread could block
        // both.
        std::lock_guard<std::mutex> lock(mutex_);
        capabilities_ = std::move(capabilities);
    }
    bool owned = false;
    on_service_thread([&] {
        if (connection_ == nullptr) return;
        static GDBusInterfaceInfo* info = interface_of(kNotificationsXml);
        notifications_registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                                        info, &kVtable, this, nullptr, nullptr);
        owned = own("org.freedesktop.Notifications");
    });
    return owned;
}

std::vector<std::string> DesktopServices::registered_items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

std::vector<ReceivedNotification> DesktopServices::notifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::uint32_t> DesktopServices::closed_by_client() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// Stands in for the user's click on an action. The null destination broadcasts the signal; the id
// is the one that the Notify reply gave out.
void DesktopServices::invoke_action(std::uint32_t id, const std::string& key) {
    on_service_thread([&] {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, key.c_str()), nullptr);
    });
}

void DesktopServices::dismiss(std::uint32_t id) {
    on_service_thread([&] {
        // Reason 2 is a dismissal by the user in the notification protocol; a close that the
        // client asked for is sent with 3 in on_method.
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 2u), nullptr);
    });
}

// Polls on the calling thread, so the condition may use the getters. It is checked before the
// clock: one that already holds succeeds even with a zero timeout.
bool DesktopServices::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs on the service thread for both interfaces. Each path has to answer the invocation, or the
// caller waits until its timeout.
void DesktopServices::on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar* interface,
                                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer data) {
    auto& self = *static_cast<DesktopServices*>(data);
    const std::string name(method);
    if (g_strcmp0(interface, "org.kde.StatusNotifierWatcher") == 0) {
        if (name == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // The &s form only borrows the text from the parameters, so it is copied into a string
            // before being stored.
            g_variant_get(parameters, "(&s)", &service);
            // A bus name or an object path; the item lives at the sender then.
            const std::string item = service[0] == '/' ? std::string(sender) : std::string(service);
            {
                // The item is listed before the signal goes out, so whoever reacts to the signal
                // finds it. The lock covers just the list and is released before the bus call.
                std::lock_guard<std::mutex> lock(self.mutex_);
                self.items_.push_back(item);
            }
            g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                          "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", item.c_str()), nullptr);
        }
        // Also answers RegisterStatusNotifierHost, which records nothing. A null value is sent as
        // an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (name == "GetCapabilities") {
        std::lock_guard<std::mutex> lock(self.mutex_);
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const std::string& capability : self.capabilities_) g_variant_builder_add(&caps, "s", capability.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
        ReceivedNotification received;
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // Three kinds of ownership in one format: &s borrows from the parameters, as allocates an
        // iterator to free, and @a{sv} returns a reference to drop.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        received.app_name = app;
        received.summary = summary;
        received.body = body;
        received.expire_timeout = timeout;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) received.actions.emplace_back(action);
        g_variant_iter_free(actions);
        // Null when the hint is absent or of another type; the image fields then keep their
        // defaults.
        if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
            gint32 width = 0, height = 0, stride = 0, bits = 0, channels = 0;
            gboolean alpha = FALSE;
            GVariant* bytes = nullptr;
            g_variant_get(image, "(iiibii@ay)", &width, &height, &stride, &alpha, &bits, &channels, &bytes);
            // The pixel data must fill the rows exactly: 32 rows with a stride of 128 need 4096
            // bytes.
            received.has_image = g_variant_get_size(bytes) == static_cast<gsize>(stride) * static_cast<gsize>(height);
            received.image_width = width;
            g_variant_unref(bytes);
            g_variant_unref(image);
        }
        g_variant_unref(hints);
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            // Every Notify becomes a new entry with a new id, even when it names an older one to
            // replace. It is stored before the reply, so a client that has its id can count on the
            // entry being there.
            received.id = self.next_id_++;
            self.received_.push_back(received);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", received.id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            // Only closes requested by a client are listed here; dismiss sends its signal without
            // adding to the list.
            self.closed_.push_back(id);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 3u), nullptr);
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "test", "veilcast-tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
    }
}

// Called on the service thread for the properties described in the XML. The list is built under
// the lock because test threads read items_ too.
GVariant* DesktopServices::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* name, GError**, gpointer data) {
    auto& self = *static_cast<DesktopServices*>(data);
    const std::string property(name);
    if (property == "RegisteredStatusNotifierItems") {
        std::lock_guard<std::mutex> lock(self.mutex_);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const std::string& item : self.items_) g_variant_builder_add(&items, "s", item.c_str());
        return g_variant_builder_end(&items);
    }
    // A client may hold back its icon while no host is registered, so this stub reports one from
    // the start.
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
}

}  // namespace veilcast::test
