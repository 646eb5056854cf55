// A private connection to a D-Bus bus through GIO's GDBus, driven by the one thread that uses
// it: blocking calls with a time-out, and signals that are dispatched only while that thread
// waits in this object (wait_until, dispatch_pending), on a main context of the connection's
// own. No thread of ours and no process-wide connection.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace veilcast {

struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
// An owned (non-floating) variant.
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
// Takes a reference to `v`, sinking it when it is floating.
inline VariantPtr take_variant(GVariant* v) { return VariantPtr(v ? g_variant_ref_sink(v) : nullptr); }

// "what: the GLib error's text", and frees the error.
std::string gerror_text(const std::string& what, GError* error);

// The signal's parameters, as a tuple variant (borrowed for the call).
using SignalHandler = std::function<void(GVariant* parameters)>;

class DbusConnection {
public:
    // The bus of DBUS_SESSION_BUS_ADDRESS ("the session bus is not reachable: ..." otherwise).
    static Result<std::unique_ptr<DbusConnection>> open_session_bus();
    static Result<std::unique_ptr<DbusConnection>> open(const std::string& address);
    ~DbusConnection();
    DbusConnection(const DbusConnection&) = delete;
    DbusConnection& operator=(const DbusConnection&) = delete;

    GDBusConnection* get() const { return connection_; }
    // The bus's name for this connection (":1.42").
    std::string unique_name() const;

    // A method call answered within `timeout`; `reply_type` is the expected reply ("(o)"), or
    // null for any. `args` may be floating (it is consumed). File descriptors travel in `fds`
    // (sent) and come back in `*fds_out` (owned by the caller) when asked for.
    Result<VariantPtr> call(const char* bus_name, const char* path, const char* interface, const char* method,
                            GVariant* args, const char* reply_type, std::chrono::milliseconds timeout,
                            GUnixFDList* fds = nullptr, GUnixFDList** fds_out = nullptr);
    // org.freedesktop.DBus.Properties.Get: the property's value.
    Result<VariantPtr> get_property(const char* bus_name, const char* path, const char* interface, const char* property,
                                    std::chrono::milliseconds timeout);

    // Calls `handler` for each matching signal, from wait_until or dispatch_pending only, until
    // unsubscribe or the end of the connection. Null fields match anything.
    unsigned subscribe(const char* sender, const char* interface, const char* member, const char* path,
                       SignalHandler handler);
    void unsubscribe(unsigned id);

    // Dispatches signals until `done()` answers true (true) or `timeout` passed (false).
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Dispatches the signals that already arrived, without waiting.
    void dispatch_pending();

private:
    DbusConnection(GMainContext* context, GDBusConnection* connection) : context_(context), connection_(connection) {}

    struct Subscription {
        unsigned id = 0;
        SignalHandler handler;
    };
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::list<Subscription> subscriptions_;
};

}  // namespace veilcast
