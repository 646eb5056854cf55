// The tray icon as a StatusNotifierItem: the bus name org.kde.StatusNotifierItem-PID-1, the
// object /StatusNotifierItem with the state picture as IconPixmap (and AttentionIconPixmap), the
// tooltip, the status (NeedsAttention while pairing is open, Active otherwise) and the menu at
// /MenuBar. It registers with org.kde.StatusNotifierWatcher whenever the watcher appears, so a
// restarted panel shows the icon again.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "core/bytes.hpp"

namespace veilcast {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";

struct ItemLook {
    Bytes pixmap;  // 32 x 32, ARGB32 in network byte order
    std::string tooltip;
    std::string status;  // "Active", "NeedsAttention"
    bool operator==(const ItemLook&) const = default;
};

class StatusNotifierItem {
public:
    StatusNotifierItem(GDBusConnection* connection, ItemLook look);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Empty when the item is on the bus; else what failed.
    const std::string& failure() const { return failure_; }
    const std::string& bus_name() const { return bus_name_; }

    // New picture, tooltip or status: the properties and their signals.
    void update(ItemLook look);
    // Leaves the bus: hosts drop the icon.
    void withdraw();

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer self);

private:
    void register_with_watcher();
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    GVariant* pixmap_variant() const;
    void emit(const char* signal, GVariant* arguments);

    GDBusConnection* connection_;
    ItemLook look_;
    std::string bus_name_;
    std::string failure_;
    guint registration_ = 0;
    guint watch_ = 0;
    bool named_ = false;
};

}  // namespace veilcast
