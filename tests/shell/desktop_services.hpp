// What a desktop session offers the tray, written for the tests on a bus of their own: a
// StatusNotifierWatcher that records the items registered with it (and can restart), and a
// notification server that records every Notify, with or without the actions capability, and
// answers questions on the test's request. Both run on a thread with its own main loop and
// connection; the test thread calls in through methods that wait for the service thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veilcast::test {

struct ReceivedNotification {
    std::uint32_t id = 0;
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, text, key, text...
    bool has_image = false;
    std::int32_t image_width = 0;
    std::int32_t expire_timeout = 0;
};

class DesktopServices {
public:
    explicit DesktopServices(const std::string& bus_address);
    ~DesktopServices();
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    // Takes the name org.kde.StatusNotifierWatcher (again) / gives it up.
    bool start_watcher();
    void stop_watcher();
    // Takes org.freedesktop.Notifications with these capabilities.
    bool start_notifications(std::vector<std::string> capabilities);

    std::vector<std::string> registered_items();
    std::vector<ReceivedNotification> notifications();
    std::vector<std::uint32_t> closed_by_client();
    // Emits ActionInvoked from the server, as a click on the action's button does.
    void invoke_action(std::uint32_t id, const std::string& key);
    // Emits NotificationClosed, as a dismissed notification does (reason 2).
    void dismiss(std::uint32_t id);

    // Polls `done` (on the test thread) until it holds or the time runs out.
    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer self);

private:
    // Runs `task` on the service thread and waits for it.
    void on_service_thread(const std::function<void()>& task);
    bool own(const char* name);
    void release(const char* name);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    guint watcher_registration_ = 0;
    guint notifications_registration_ = 0;

    // The test thread's call to the service thread, handed over under our own mutex.
    std::mutex call_mutex_;
    std::condition_variable call_done_;
    const std::function<void()>* call_ = nullptr;
    bool call_finished_ = false;

    std::mutex mutex_;
    std::vector<std::string> items_;
    std::vector<std::string> capabilities_;
    std::vector<ReceivedNotification> received_;
    std::vector<std::uint32_t> closed_;
    std::uint32_t next_id_ = 1;
};

}  // namespace veilcast::test
