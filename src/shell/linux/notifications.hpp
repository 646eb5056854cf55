// Notifications through org.freedesktop.Notifications: the tray's balloons (summary, body and the
// program's picture as image-data), and questions with two actions where the server offers
// actions. A question's answer comes from ActionInvoked ("yes" is Yes); a closed notification,
// another action or no answer within its time is No. Runs on the tray's thread (its main context).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/tray_menu.hpp"
#include "core/bytes.hpp"
#include "shell/linux/glib_owners.hpp"

namespace veilcast {

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

class Notifications {
public:
    using Answer = std::function<void(bool yes)>;

    // `icon_rgba`: the 32 x 32 picture sent with every notification.
    Notifications(GDBusConnection* connection, Bytes icon_rgba);
    ~Notifications();
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // The server's capabilities, asked again each time (the server may have changed).
    std::vector<std::string> capabilities();

    void show(const Balloon& balloon);

    // Asks with the Yes and No actions; `answer` runs once, on this thread. False (and no call
    // of `answer`) when the server offers no actions or cannot be reached.
    bool ask(const std::string& summary, const std::string& body, const std::string& yes_text,
             const std::string& no_text, std::chrono::milliseconds time, Answer answer);

    // The answers still awaited.
    std::size_t pending() const { return pending_.size(); }

private:
    struct Pending {
        Answer answer;
        GSource* timeout = nullptr;
    };
    // Sends Notify; 0 when it failed.
    std::uint32_t notify(const std::string& summary, const std::string& body, const std::vector<std::string>& actions,
                         bool urgent, std::int32_t timeout_ms);
    void finish(std::uint32_t id, bool yes, bool close);
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer self);
    static gboolean on_timeout(gpointer data);

    GDBusConnection* connection_;
    Bytes icon_rgba_;
    guint action_subscription_ = 0;
    guint closed_subscription_ = 0;
    std::map<std::uint32_t, Pending> pending_;
};

}  // namespace veilcast
