// The tray menu exported as com.canonical.dbusmenu at /MenuBar: GetLayout, GetGroupProperties,
// GetProperty, Event and EventGroup, AboutToShow and AboutToShowGroup, with LayoutUpdated and
// ItemsPropertiesUpdated when the menu changes. A "clicked" event runs its command after the
// reply has left (as the Windows menu runs it once the menu is gone).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/linux/dbus_menu_model.hpp"

namespace veilcast {

inline constexpr const char* kDbusMenuPath = "/MenuBar";

class DbusMenuExport {
public:
    using Build = std::function<std::vector<MenuItem>()>;
    using Run = std::function<void(std::uint32_t command)>;

    // Registers the object on `connection` in the thread's default main context.
    DbusMenuExport(GDBusConnection* connection, Build build, Run run);
    ~DbusMenuExport();
    DbusMenuExport(const DbusMenuExport&) = delete;
    DbusMenuExport& operator=(const DbusMenuExport&) = delete;

    bool registered() const { return registration_ != 0; }
    // Builds the menu again from the state and signals what changed; answers whether it did.
    bool refresh();

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer self);

private:
    GVariant* layout_of(std::int32_t id, int depth, const std::vector<std::string>& names) const;
    GVariant* properties_of(const DbusMenuNode& node, const std::vector<std::string>& names) const;
    // Queues the command of `id` if it has one; false for an id the menu does not hold.
    bool clicked(std::int32_t id, const char* event);

    GDBusConnection* connection_;
    Build build_;
    Run run_;
    DbusMenuModel model_;
    guint registration_ = 0;
};

}  // namespace veilcast
