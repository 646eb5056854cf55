/*
 * Sends desktop notifications over D-Bus and turns the reaction to a question into one yes or no
 * callback. A question is sent, then stored in pending_ under the id the server returned; from
 * there a server signal or the local timer leads to finish(), which removes the entry and calls
 * the answer. Ids without an entry are ignored, so late or unrelated signals do nothing.
 * Subscriptions and timers hold a raw pointer to the object, and the destructor removes them.
 */
#include "shell/linux/notifications.hpp"

#include <algorithm>
#include <memory>

#include "app/state_icon.hpp"
#include "core/log.hpp"

namespace veilcast {

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Bounds each blocking call. ask() makes up to three in a row (capabilities, capabilities again
// inside notify(), then Notify), so it can hold the thread for nearly 15 seconds.
constexpr int kCallTimeoutMs = 5000;

// Names the question by id rather than by a pointer to its entry, so on_timeout() looks it up
// again and copes with one already gone.
struct TimeoutData {
    Notifications* self;
    std::uint32_t id;
};

}  // namespace

Notifications::Notifications(GDBusConnection* connection, Bytes icon_rgba)
    : connection_(connection), icon_rgba_(std::move(icon_rgba)) {
    action_subscription_ =
        g_dbus_connection_signal_subscribe(connection_, kNotificationsName, kInterface, "ActionInvoked", kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Notifications::on_signal, this, nullptr);
    closed_subscription_ =
        g_dbus_connection_signal_subscribe(connection_, kNotificationsName, kInterface, "NotificationClosed", kPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Notifications::on_signal, this, nullptr);
}

// Questions still open are dropped without calling their answers.
Notifications::~Notifications() {
    g_dbus_connection_signal_unsubscribe(connection_, action_subscription_);
    g_dbus_connection_signal_unsubscribe(connection_, closed_subscription_);
    for (auto& [id, pending] : pending_) {
        if (pending.timeout != nullptr) {
            g_source_destroy(pending.timeout);
            g_source_unref(pending.timeout);
        }
    }
}

std::vector<std::string> Notifications::capabilities() {
    std::vector<std::string> out;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, kNotificationsName, kPath, kInterface, "GetCapabilities", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    // A server that cannot be reached counts as one without capabilities: ask() then gives up and
    // notify() sends the body unescaped.
    if (reply == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* capability = nullptr;
    while (g_variant_iter_next(iter, "&s", &capability)) out.emplace_back(capability);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
}

std::uint32_t Notifications::notify(const std::string& summary, const std::string& body,
                                    const std::vector<std::string>& actions, bool urgent, std::int32_t timeout_ms) {
    const std::vector<std::string> caps = capabilities();
    // A server that reads markup in the body would take "<" or "&" of a headset's name for it.
    const bool markup = std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
    gchar* escaped = markup ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());

    GVariantBuilder action_list;
    g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
    for (const std::string& action : actions) g_variant_builder_add(&action_list, "s", action.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The array copies the pixels; with 32 pixels a row and 4 bytes each, the row stride below is
    // 128 and the data 4096 bytes.
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_rgba_.data(), icon_rgba_.size(), 1);
    g_variant_builder_add(&hints, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", static_cast<gint32>(kIconSize), static_cast<gint32>(kIconSize),
                                        static_cast<gint32>(kIconSize * 4), TRUE, 8, 4, pixels));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("veilcast"));
    if (urgent) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));

    GError* error = nullptr;
    // The call consumes both builders and the floating values in them, so only escaped and reply
    // are released here. The 0u means that no earlier notification is replaced.
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, kNotificationsName, kPath, kInterface, "Notify",
                                    g_variant_new("(susssasa{sv}i)", "veilcast", 0u, "", summary.c_str(), escaped,
                                                  &action_list, &hints, timeout_ms),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_free(escaped);
    if (reply == nullptr) {
        log_line(take_gerror("notification not shown", error));
        // The specification keeps 0 out of the ids a server hands out, so it can mean failure.
        return 0;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

// The id is dropped because nobody waits for a reaction; -1 leaves the display time to the server.
void Notifications::show(const Balloon& balloon) {
    (void)notify(cut_utf16(balloon.title, kBalloonTitleUnits), cut_utf16(balloon.text, kBalloonTextUnits), {}, false,
                 -1);
}

bool Notifications::ask(const std::string& summary, const std::string& body, const std::string& yes_text,
                        const std::string& no_text, std::chrono::milliseconds time, Answer answer) {
    const std::vector<std::string> caps = capabilities();
    // Without buttons nobody could say yes, so nothing is shown.
    if (std::find(caps.begin(), caps.end(), "actions") == caps.end()) return false;
    const std::uint32_t id =
        notify(summary, body, {"yes", yes_text, "no", no_text}, true, static_cast<std::int32_t>(time.count()));
    if (id == 0) return false;
    // Our own limit as well: a server may keep an urgent notification for ever.
    GSource* timeout = g_timeout_source_new(static_cast<guint>(time.count()));
    // GLib runs the delete when the source is destroyed, whether by finish(), the destructor or
    // its own end.
    g_source_set_callback(timeout, &Notifications::on_timeout, new TimeoutData{this, id},
                          [](gpointer data) { delete static_cast<TimeoutData*>(data); });
    g_source_attach(timeout, g_main_context_get_thread_default());
    // Signals are dispatched only when this thread's main loop runs again, so the entry exists
    // before an early click is looked up. It keeps the creating reference to the source.
    pending_[id] = Pending{std::move(answer), timeout};
    return true;
}

void Notifications::finish(std::uint32_t id, bool yes, bool close) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    // The entry goes before the close and the answer, so the NotificationClosed that follows finds
    // nothing and the answer cannot run twice.
    Pending pending = std::move(found->second);
    pending_.erase(found);
    if (pending.timeout != nullptr) {
        g_source_destroy(pending.timeout);
        g_source_unref(pending.timeout);
    }
    if (close) {
        g_dbus_connection_call(connection_, kNotificationsName, kPath, kInterface, "CloseNotification",
                               g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                               nullptr, nullptr);
    }
    pending.answer(yes);
}

void Notifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                              GVariant* parameters, gpointer data) {
    auto& self = *static_cast<Notifications*>(data);
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        // Some servers leave the notification up after an action: it is closed here.
        self.finish(id, g_strcmp0(action, "yes") == 0, true);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // Expiry, dismissal and closing by a program all count as no, and there is nothing left to
        // close.
        self.finish(id, false, false);
    }
}

gboolean Notifications::on_timeout(gpointer data) {
    auto* timeout = static_cast<TimeoutData*>(data);
    // The source is ending by itself: finish() must not destroy it again.
    const auto found = timeout->self->pending_.find(timeout->id);
    if (found != timeout->self->pending_.end()) {
        // Only our reference goes; the context keeps the source, and with it timeout, alive until
        // this callback returns.
        g_source_unref(found->second.timeout);
        found->second.timeout = nullptr;
    }
    timeout->self->finish(timeout->id, false, true);
    return G_SOURCE_REMOVE;
}

}  // namespace veilcast
