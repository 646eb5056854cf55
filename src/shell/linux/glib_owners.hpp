// Owners for the GLib objects the Linux shell holds: a GObject reference, a GVariant, a GError
// turned into a message, a main context and loop.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

namespace veilcast {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GMainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

struct GSourceDestroy {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using SourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

// The error's message (freeing it), prefixed with what failed.
inline std::string take_gerror(const char* what, GError* error) {
    std::string message = std::string(what) + ": " + (error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return message;
}

// A private connection to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's default
// bus), not the process-wide shared one, so that each tray owns and closes its own.
GObjectPtr<GDBusConnection> connect_session_bus(std::string& error);

// Runs `task` on a later turn of this thread's default main context. A task that never runs is
// freed with the context.
void run_later(std::function<void()> task);

// Tasks for a main context from any thread. They cross under a mutex of ours, made before the
// posting threads exist: GLib's own locks are futexes that thread checkers cannot see. The queue
// must outlive the turns of its context's loop.
class TaskQueue {
public:
    explicit TaskQueue(GMainContext* context) : context_(g_main_context_ref(context)) {}
    ~TaskQueue() { g_main_context_unref(context_); }
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void post(std::function<void()> task);

private:
    static gboolean run_all(gpointer data);

    GMainContext* context_;
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
};

// Whether `name` has an owner on the bus.
bool bus_name_has_owner(GDBusConnection* connection, const char* name);

}  // namespace veilcast
