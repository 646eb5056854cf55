// The Linux tray against a private session bus with a test StatusNotifierWatcher and a test
// notification server: the item registers (again after the watcher restarts), its pixmap,
// tooltip and status follow the state, the exported menu has the exact texts, clicks through
// Event run the commands, balloons and questions arrive as notifications, the pairing question
// answered through its action pairs the test client, the autostart entry appears and goes.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/texts.hpp"
#include "net/devices.hpp"
#include "net/endpoint.hpp"
#include "net/server.hpp"
#include "net/testclient.hpp"
#include "shell/desktop_services.hpp"
#include "shell/linux/tray_linux.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;
using test::DesktopServices;

// One item of the exported layout, with the properties the hosts read.
struct LayoutItem {
    std::int32_t id = 0;
    std::string label;
    std::string type;
    // Stays true when a node carries no "enabled" property, so an item counts as greyed after an
    // explicit false and not through a missing key.
    bool enabled = true;
    std::string toggle_type;
    // -1 means the node had no "toggle-state" at all, which keeps a plain item apart from an
    // unchecked one (0) and a checked one (1).
    std::int32_t toggle_state = -1;
    std::string children_display;
    std::vector<LayoutItem> children;
};

// Turns one (ia{sv}av) node into a LayoutItem and calls itself for the children, which have the
// same shape, so a submenu of any depth comes out as a tree. The node stays the caller's: nothing
// here releases it, and the result holds copies that outlive it.
LayoutItem parse_layout(GVariant* node) {
    LayoutItem item;
    GVariant* props = nullptr;
    GVariantIter* children = nullptr;
    // "@a{sv}" hands over a reference to the dictionary and "av" a newly allocated iterator, so
    // both must be released below, the first by unref and the second by g_variant_iter_free.
    g_variant_get(node, "(i@a{sv}av)", &item.id, &props, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary ("&s"), while the value is a new reference in each
    // round. The strings are therefore copied into the item before the unref at the end of the
    // round.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string name(key);
        if (name == "label")
            item.label = g_variant_get_string(value, nullptr);
        else if (name == "type")
            item.type = g_variant_get_string(value, nullptr);
        else if (name == "enabled")
            item.enabled = g_variant_get_boolean(value);
        else if (name == "toggle-type")
            item.toggle_type = g_variant_get_string(value, nullptr);
        else if (name == "toggle-state")
            item.toggle_state = g_variant_get_int32(value);
        else if (name == "children-display")
            item.children_display = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    g_variant_unref(props);
    GVariant* child = nullptr;
    // Each child is boxed in a variant. Reading it as "v" takes it out of the box, so the
    // recursive call gets the bare (ia{sv}av) tuple it expects.
    while (g_variant_iter_next(children, "v", &child)) {
        item.children.push_back(parse_layout(child));
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    return item;
}

// Flattens one level of the menu to texts that can be compared in a single EXPECT_EQ. Separators
// become "---" instead of being dropped, so position i here is still items[i].
std::vector<std::string> labels(const std::vector<LayoutItem>& items) {
    std::vector<std::string> out;
    for (const LayoutItem& item : items) out.push_back(item.type == "separator" ? "---" : item.label);
    return out;
}

// A copy: the layouts are temporaries.
std::optional<LayoutItem> find_label(const std::vector<LayoutItem>& items, const std::string& label) {
    // Depth first, an item before its own children, and the first match wins. "Remove \"Quest
    // 3\"…" is thus found inside the headsets submenu when a test passes the top level.
    for (const LayoutItem& item : items) {
        if (item.label == label) return item;
        if (auto inner = find_label(item.children, label)) return inner;
    }
    return std::nullopt;
}

// Two screens side by side, which the tray gets through list_monitors and which the expected
// "Displayed screen" submenu is written for.
std::vector<MonitorInfo> two_monitors() {
    MonitorInfo first;
    first.name = "DP-1";
    first.rect = {0, 0, 1920, 1080};
    MonitorInfo second;
    second.name = "HDMI-2";
    // The four numbers are edges and not a size: 3200 - 1920 = 1280 wide and 1024 - 0 = 1024 high,
    // hence "Screen 2: 1280×1024" in the menu.
    second.rect = {1920, 0, 3200, 1024};
    return {first, second};
}

// Gives each test its own bus, watcher, data directory and configuration directory. SetUp() leaves
// the tray unstarted: a test first adjusts backends_ (language, uinput, question time, opener) and
// then calls start_tray(), which hands them over.
class LinuxTray : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.failure();
        services_ = std::make_unique<DesktopServices>(bus_.address());
        ASSERT_TRUE(services_->start_watcher());
        // A connection of the test's own, in the role of the panel. MESSAGE_BUS_CONNECTION makes
        // GLib say Hello and obtain a unique name; without it the bus would not route the method
        // calls. Since it is not GLib's shared connection, TearDown() can close it.
        client_ = g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
        // Stands in for the streaming service: it does nothing but look at quit every 10 ms, so
        // the tray can be tested without a network. LinuxTrayPairing puts a real receive loop in
        // its place.
        backends_.service = [](const ServiceConfig&, std::shared_ptr<ControlState> control) {
            while (!control->quit.load()) std::this_thread::sleep_for(10ms);
        };
        backends_.list_monitors = [] { return Result<std::vector<MonitorInfo>>(two_monitors()); };
        // With uinput reported unusable the menu has its extra gamepad line, which the index
        // checks of the layout test count on.
        backends_.uinput_usable = [] { return false; };
        // The space in the path is deliberate: the autostart test expects the Exec line to have it
        // in quotes.
        backends_.exe = "/opt/veilcast test/veilcast";
        backends_.handle_signals = false;
        backends_.lang = Lang::English;
    }

    // The tray thread is joined first because it uses config_, backends_ and other members of this
    // fixture; then the client and the test services go. GoogleTest also calls this after a fatal
    // failure in SetUp(), so client_ and services_ may still be null here.
    void TearDown() override {
        stop_tray();
        if (client_ != nullptr) {
            g_dbus_connection_close_sync(client_, nullptr, nullptr);
            g_object_unref(client_);
        }
        services_.reset();
    }

    // Starts the tray on a thread of its own and waits until the watcher knows its item.
    void start_tray(bool with_actions = true, bool markup = false) {
        // The capabilities choose the path under test: without "actions" the tray has no buttons
        // to offer for a question, and with "body-markup" it has to escape the text.
        std::vector<std::string> capabilities{"body"};
        if (with_actions) capabilities.push_back("actions");
        if (markup) capabilities.push_back("body-markup");
        // The server must hold its name before the tray starts, because the start-up balloon is
        // sent without any click and the tests count it as notification 1.
        ASSERT_TRUE(services_->start_notifications(capabilities));
        // The service's copy keeps the state alive after the tray for the test's last looks.
        backends_.service = [this, service = backends_.service](const ServiceConfig& config,
                                                                std::shared_ptr<ControlState> control) {
            {
                // This runs on a thread of the tray's making and not on the test thread, hence the
                // lock around kept_.
                std::lock_guard<std::mutex> lock(kept_mutex_);
                kept_ = control;
            }
            // Published after kept_ has taken its share, so whoever sees a non-null control_ finds
            // a live object. It also has to come before the move in the next call, which empties
            // `control`.
            control_.store(control.get());
            // `service` is the function that was in backends_ before this wrapper replaced it,
            // copied by the capture. A service set by a derived fixture's SetUp() is therefore
            // wrapped in the same way.
            service(config, std::move(control));
        };
        tray_ = std::thread([this] {
            // outcome_ is a plain member. It is written before ended_ is set, so a test that has
            // seen ended_ true may read it without a lock.
            outcome_ = run_linux_tray(config_, backends_);
            ended_.store(true);
        });
        ASSERT_TRUE(DesktopServices::wait_for([&] { return !services_->registered_items().empty(); }, 10s));
        // Registration of the item and the start of the service are separate events, so both are
        // waited for. Without this second wait control() could dereference a null pointer.
        ASSERT_TRUE(DesktopServices::wait_for([&] { return control_.load() != nullptr; }, 10s));
        // The bus name as the tray registered it; call() sends its requests there, and the tests
        // keep using it after the watcher has restarted.
        item_name_ = services_->registered_items().front();
    }

    // May be called when the tray was not started or has already been joined: joinable() is false
    // then. After a test in which the tray ended by itself, the thread still has to be joined
    // here, or std::thread's destructor would terminate the program.
    void stop_tray() {
        if (!tray_.joinable()) return;
        if (ControlState* control = control_.load(); control != nullptr && !ended_.load()) control->quit.store(true);
        tray_.join();
    }

    // Valid once start_tray() has got through its waits. It remains so after the tray has ended,
    // since kept_ shares ownership until the fixture is destroyed.
    ControlState& control() { return *control_.load(); }

    // Blocks for up to 5 s. The call takes over a floating `arguments`, so callers pass
    // g_variant_new() results without releasing them. The reply belongs to the caller; on an
    // error, or a reply of another type than reply_type, it is null and the test is already marked
    // as failed.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                   const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(client_, item_name_.c_str(), path, interface, method, arguments,
                                        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_NE(reply, nullptr) << method << ": " << (error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return reply;
    }

    // A property of the item, through org.freedesktop.DBus.Properties (as hosts read it).
    GVariant* item_property(const char* name) {
        // Get wraps its result twice, a tuple around a variant. The value taken out has its own
        // reference, so it survives the release of the reply, and the caller must unref it.
        GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::string item_string(const char* name) {
        GVariant* value = item_property(name);
        // An empty string can thus mean a failed call; call() has recorded the failure by then.
        if (value == nullptr) return {};
        std::string out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return out;
    }

    // The first pixmap's bytes, ARGB in network byte order.
    std::vector<std::uint8_t> icon_bytes(std::int32_t* width = nullptr) {
        GVariant* value = item_property("IconPixmap");
        if (value == nullptr || g_variant_n_children(value) == 0) return {};
        GVariant* first = g_variant_get_child_value(value, 0);
        std::int32_t w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get(first, "(ii@ay)", &w, &h, &bytes);
        gsize size = 0;
        // The pointer leads into `bytes`, so the data is copied out before the unrefs below. An
        // element size of 1 makes `size` a count of bytes.
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        std::vector<std::uint8_t> out(data, data + size);
        if (width != nullptr) *width = w;
        g_variant_unref(bytes);
        g_variant_unref(first);
        g_variant_unref(value);
        return out;
    }

    // The pixel at (row, column) as 0xAARRGGBB.
    std::uint32_t icon_pixel(int row, int column) {
        const auto bytes = icon_bytes();
        // Rows of 32 pixels with 4 bytes each: (10, 3) starts at (10 * 32 + 3) * 4 = 1292.
        const std::size_t at = static_cast<std::size_t>(row * 32 + column) * 4;
        // An icon that is missing or too short reads as 0, the same as a transparent pixel. That
        // is why the first test checks the size of the data before it looks at single pixels.
        if (bytes.size() < at + 4) return 0;
        // The alpha byte comes first, so the bytes FF 5B 6B 80 give 0xFF5B6B80 whatever the byte
        // order of the machine.
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
               bytes[at + 3];
    }

    // Reads the menu afresh on each call, so a test sees the state at that moment. Ids and
    // positions from an earlier result may be out of date once the state has changed.
    std::vector<LayoutItem> menu() {
        // A host asks AboutToShow before it shows the menu.
        if (GVariant* shown =
                call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)")) {
            g_variant_unref(shown);
        }
        // Asks for the tree under the root (id 0) without a depth limit (-1); an empty list of
        // names means all properties.
        GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        if (reply == nullptr) return {};
        guint32 revision = 0;
        GVariant* layout = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        // The root is just the container, so its children are returned: items[0] is the first line
        // the user sees.
        LayoutItem root = parse_layout(layout);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return root.children;
    }

    // Sends what a host sends for a click on the item. The tests do not take the reply as a sign
    // that the command has run: they poll for its effect afterwards.
    void click(std::int32_t id) {
        if (GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()")) {
            g_variant_unref(reply);
        }
    }

    // Waits for the notification that makes `count` of them and returns it.
    std::optional<test::ReceivedNotification> notification_number(std::size_t count) {
        // ">=" because further notifications may have come in meanwhile. `count` starts at 1 and
        // includes the start-up balloon, so the first click that notifies usually makes number 2.
        if (!DesktopServices::wait_for([&] { return services_->notifications().size() >= count; }, 10s)) {
            return std::nullopt;
        }
        return services_->notifications()[count - 1];
    }

    // Declared first on purpose: bus_env_ reads its address during construction, and as members
    // are destroyed in reverse order the bus outlives everything that is connected to it. The two
    // directories precede their environment entries for the same reason.
    test::SessionBus bus_;
    test::TempDir data_;
    test::TempDir config_home_;
    test::ScopedEnv data_env_{"VEILCAST_DATA_DIR", data_.path()};
    test::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_home_.path()};
    test::ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
    std::unique_ptr<DesktopServices> services_;
    GDBusConnection* client_ = nullptr;
    ServiceConfig config_;
    LinuxTrayBackends backends_;
    std::thread tray_;
    // Null until the service has been entered. It owns nothing; kept_ keeps the object alive.
    std::atomic<ControlState*> control_{nullptr};
    std::mutex kept_mutex_;
    std::shared_ptr<ControlState> kept_;
    std::atomic<bool> ended_{false};
    Status outcome_;
    std::string item_name_;
};

TEST_F(LinuxTray, RegistersAndItsPixmapTooltipAndStatusFollowTheState) {
    start_tray();
    // The tray runs on a thread of this process, so the pid in its bus name is the test's own.
    EXPECT_EQ(item_name_, format("org.kde.StatusNotifierItem-{}-1", static_cast<long>(::getpid())));
    std::int32_t width = 0;
    EXPECT_EQ(icon_bytes(&width).size(), 32u * 32u * 4u);
    EXPECT_EQ(width, 32);
    // Row 10, column 3: the screen colour; row 5: the lighter band; (0, 0) transparent.
    EXPECT_EQ(icon_pixel(10, 3), 0xFF5B6B80u);
    EXPECT_EQ(icon_pixel(5, 3), 0xFF84909Fu);
    EXPECT_EQ(icon_pixel(0, 0), 0u);
    EXPECT_EQ(item_string("Status"), "Active");
    EXPECT_EQ(item_string("Menu"), "/MenuBar");

    control().set_status(StatusKind::Pairing, "Pairing: open the PC screen in the headset");
    // The pixel is the sign that the new state has reached the bus. The test waits for it and then
    // reads Status and ToolTip once each, without polling.
    ASSERT_TRUE(DesktopServices::wait_for([&] { return icon_pixel(10, 3) == 0xFF3CC070u; }, 5s));
    EXPECT_EQ(item_string("Status"), "NeedsAttention");
    GVariant* tooltip = item_property("ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar* title = nullptr;
    // The title is the third field of the tooltip structure. "&s" borrows it, so the tooltip is
    // released after the comparison.
    g_variant_get_child(tooltip, 2, "&s", &title);
    EXPECT_STREQ(title, "veilcast — Pairing: open the PC screen in the headset");
    g_variant_unref(tooltip);

    control().set_status(StatusKind::Connected, "Connected: Quest 3 (HEVC)");
    ASSERT_TRUE(DesktopServices::wait_for([&] { return icon_pixel(10, 3) == 0xFF3AA0FFu; }, 5s));
    EXPECT_EQ(item_string("Status"), "Active");
    control().paused.store(true);
    // Here the test changes the state directly, and bump() announces it. The tests do this after
    // each change to paused or to the headset store; set_status() above needs no such call.
    control().bump();
    // The status is still Connected, so this also shows that the paused colour takes precedence
    // over the connected one.
    EXPECT_TRUE(DesktopServices::wait_for([&] { return icon_pixel(10, 3) == 0xFFF0A030u; }, 5s));

    // A restarted panel: the item registers with the new watcher.
    services_->stop_watcher();
    // An empty list now proves that the item seen below is a new registration and not the old one.
    // Nothing prompts the tray in between: it has to notice the new watcher itself.
    ASSERT_TRUE(services_->registered_items().empty());
    ASSERT_TRUE(services_->start_watcher());
    EXPECT_TRUE(DesktopServices::wait_for([&] { return services_->registered_items().size() == 1; }, 5s));
}

// The expected texts for one language. `top` leaves out the first line, the status, which the test
// takes from the running state.
struct MenuCase {
    Lang lang;
    std::vector<std::string> top;
    std::vector<std::string> video;
    std::vector<std::string> screens;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MenuCase. Without it a failure would print the raw bytes of the parameter.
void PrintTo(const MenuCase& menu_case, std::ostream* out) {
    *out << (menu_case.lang == Lang::French ? "French" : "English");
}

class LinuxTrayMenu : public LinuxTray, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(LinuxTrayMenu, LayoutHasTheExactTextsChecksAndGreyedItems) {
    const MenuCase& expected = GetParam();
    // Must precede start_tray(), which passes backends_ to the tray.
    backends_.lang = expected.lang;
    start_tray();
    const std::vector<LayoutItem> items = menu();
    std::vector<std::string> top = expected.top;
    // The status line moves each expected text down by one: "Paired headsets (0)" is top[2] in the
    // table and items[3] in the menu, and "Pause" goes from 8 to 9. The indexes below count with
    // the status included.
    top.insert(top.begin(), control().status_text());
    EXPECT_EQ(labels(items), top);
    // An ASSERT, because the lines below index into items and would read past the end of a shorter
    // menu.
    ASSERT_EQ(items.size(), top.size());

    EXPECT_FALSE(items[0].enabled);  // the status
    const LayoutItem& headsets = items[3];
    EXPECT_EQ(headsets.children_display, "submenu");
    ASSERT_EQ(headsets.children.size(), 1u);
    EXPECT_FALSE(headsets.children[0].enabled);  // "(none)"
    EXPECT_EQ(labels(items[4].children), expected.video);
    EXPECT_EQ(items[4].children[0].toggle_type, "checkmark");
    EXPECT_EQ(items[4].children[0].toggle_state, 1);
    EXPECT_EQ(items[4].children[1].toggle_state, 0);
    EXPECT_EQ(labels(items[5].children), expected.screens);
    EXPECT_EQ(items[5].children[0].id, 40);
    const LayoutItem& sound = items[7];
    EXPECT_EQ(sound.id, 24);
    EXPECT_EQ(sound.toggle_type, "checkmark");
    EXPECT_EQ(sound.toggle_state, 1);
    EXPECT_FALSE(items[8].enabled);  // how to make /dev/uinput usable
    // 20, 21 and 99 are the ids that later tests pass to click(), so a renumbering in the menu has
    // to be carried over there.
    EXPECT_EQ(items[9].id, 20);
    EXPECT_EQ(items[9].toggle_state, 0);
    EXPECT_EQ(items[10].id, 21);
    EXPECT_EQ(items.back().id, 99);
}

// Both tables list the entries in the same order, since the test's index checks are shared by the
// two languages.
INSTANTIATE_TEST_SUITE_P(
    BothLanguages, LinuxTrayMenu,
    ::testing::Values(
        MenuCase{Lang::English,
                 {"---", "Pair a headset…", "Paired headsets (0)", "Video format: Auto", "Displayed screen", "---",
                  "Sound in the headset",
                  "Gamepads: /dev/uinput is not usable (load the uinput module and give your user write access to it)",
                  "Pause", "Start at login", "Open the log", "Erase my data and quit…", "---", "Quit"},
                 {"Auto (AV1, else HEVC, else H.264)", "H.264", "HEVC", "AV1"},
                 {"Screen 1: 1920×1080 (primary)", "Screen 2: 1280×1024"}},
        MenuCase{Lang::French,
                 {"---", "Appairer un casque…", "Casques appairés (0)", "Format vidéo : Auto", "Écran affiché", "---",
                  "Son dans le casque",
                  "Manettes : /dev/uinput n'est pas utilisable (charger le module uinput et donner à votre "
                  "utilisateur le droit d'y écrire)",
                  "Pause", "Démarrer à l'ouverture de session", "Ouvrir le journal", "Effacer mes données et quitter…",
                  "---", "Quitter"},
                 {"Auto (AV1, sinon HEVC, sinon H.264)", "H.264", "HEVC", "AV1"},
                 {"Écran 1 : 1920×1080 (principal)", "Écran 2 : 1280×1024"}}),
    [](const ::testing::TestParamInfo<MenuCase>& param) {
        // Becomes the end of the test's name. GoogleTest accepts letters, digits and underscores
        // there, so the plain language name will do.
        return std::string(param.param.lang == Lang::French ? "French" : "English");
    });

// What the menu's host hears: ItemsPropertiesUpdated when only a check moved, LayoutUpdated when
// items came or went; GetGroupProperties answers for the ids asked.
TEST_F(LinuxTray, ChangesOfTheMenuAreSignalledAndGroupPropertiesAnswer) {
    start_tray();
    (void)menu();
    // Filled by the signal callback through a pointer to this local, so the subscription has to
    // end before the function returns.
    struct Heard {
        std::mutex mutex;
        std::vector<std::string> signals;
        std::vector<std::int32_t> updated_ids;
    } heard;
    // GLib delivers the signals in the main context of the subscribing thread, here the default
    // one of the test thread. Nothing runs that context by itself, so the callback fires while
    // heard_signal() iterates it.
    const guint subscription = g_dbus_connection_signal_subscribe(
        client_, nullptr, "com.canonical.dbusmenu", nullptr, "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
           gpointer data) {
            auto& into = *static_cast<Heard*>(data);
            std::lock_guard<std::mutex> lock(into.mutex);
            into.signals.emplace_back(signal);
            if (g_strcmp0(signal, "ItemsPropertiesUpdated") == 0) {
                // The first argument lists the items with changed properties, each as an id and a
                // dictionary; the id is all the test needs.
                GVariant* updated = g_variant_get_child_value(parameters, 0);
                for (gsize i = 0; i < g_variant_n_children(updated); ++i) {
                    gint32 id = 0;
                    GVariant* item = g_variant_get_child_value(updated, i);
                    g_variant_get_child(item, 0, "i", &id);
                    g_variant_unref(item);
                    into.updated_ids.push_back(id);
                }
                g_variant_unref(updated);
            }
        },
        &heard, nullptr);
    auto heard_signal = [&](const char* name) {
        return DesktopServices::wait_for(
            [&] {
                // FALSE means do not block: this handles what has already arrived and returns,
                // leaving the waiting to wait_for(), which can then give up after 5 s.
                while (g_main_context_iteration(nullptr, FALSE)) {}
                // Locked after the context has run and not before: the callback takes the same
                // mutex on this very thread, and std::mutex is not recursive.
                std::lock_guard<std::mutex> lock(heard.mutex);
                return std::find(heard.signals.begin(), heard.signals.end(), name) != heard.signals.end();
            },
            5s);
    };
    control().paused.store(true);
    control().bump();
    ASSERT_TRUE(heard_signal("ItemsPropertiesUpdated"));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_NE(std::find(heard.updated_ids.begin(), heard.updated_ids.end(), 20), heard.updated_ids.end());
        // `signals` keeps everything heard since the subscription, so this absence has to be
        // checked before the headset below is added and brings a LayoutUpdated.
        EXPECT_EQ(std::find(heard.signals.begin(), heard.signals.end(), "LayoutUpdated"), heard.signals.end());
    }
    control().with_store([](HeadsetStore& store) {
        store.headsets.push_back(PairedHeadset{"Quest 3", HeadsetId{1}, PairingKey{}, 0});
    });
    control().bump();
    EXPECT_TRUE(heard_signal("LayoutUpdated"));
    g_dbus_connection_signal_unsubscribe(client_, subscription);

    // Pause, the first paired headset (their ids start at 1000), and an id that no item has.
    const gint32 ids[] = {20, 1000, 424242};
    GVariant* reply =
        call("/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
             g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 3, sizeof(gint32)),
                           g_variant_new_strv(nullptr, 0)),
             "(a(ia{sv}))");
    ASSERT_NE(reply, nullptr);
    GVariant* groups = g_variant_get_child_value(reply, 0);
    ASSERT_EQ(g_variant_n_children(groups), 2u);  // the unknown id is left out
    // Keyed by id, so the test does not depend on the order in which the groups are answered.
    std::map<std::int32_t, std::string> labels_by_id;
    for (gsize i = 0; i < g_variant_n_children(groups); ++i) {
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(groups, i, "(i@a{sv})", &id, &props);
        const gchar* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) labels_by_id[id] = label;
        if (id == 20) {
            // -1 is neither state, so a missing property cannot pass for a valid one. The expected
            // 1 comes from the pause set earlier in this test.
            gint32 state = -1;
            EXPECT_TRUE(g_variant_lookup(props, "toggle-state", "i", &state));
            EXPECT_EQ(state, 1);
        }
        g_variant_unref(props);
    }
    EXPECT_EQ(labels_by_id[20], "Pause");
    EXPECT_EQ(labels_by_id[1000], "Remove \"Quest 3\"…");
    g_variant_unref(groups);
    g_variant_unref(reply);
}

TEST_F(LinuxTray, UsableUinputLeavesTheGamepadItemOutAndTheFirewallIsNeverShown) {
    backends_.uinput_usable = [] { return true; };
    start_tray();
    const std::vector<LayoutItem> items = menu();
    for (const LayoutItem& item : items) {
        EXPECT_EQ(item.label.find("Gamepad"), std::string::npos) << item.label;
        EXPECT_EQ(item.label.find("Firewall"), std::string::npos) << item.label;
        EXPECT_NE(item.id, 11);
        EXPECT_NE(item.id, 25);
    }
    // Counted with the status at 0. Sound keeps its place 7, and Pause moves up from 9 to 8
    // because the gamepad line is gone.
    EXPECT_EQ(labels(items)[7], "Sound in the headset");
    EXPECT_EQ(labels(items)[8], "Pause");
}

TEST_F(LinuxTray, BalloonsArriveAsNotificationsWithTheProgramsPicture) {
    start_tray();
    // Comes without any click: the tray announces itself once at the start. Later counts in this
    // and other tests include it.
    const auto running = notification_number(1);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->app_name, "veilcast");
    EXPECT_EQ(running->summary, "veilcast is running");
    EXPECT_EQ(running->body, "Right-click this icon > \"Pair a headset…\" to connect your Quest.");
    EXPECT_TRUE(running->has_image);
    EXPECT_EQ(running->image_width, 32);
    // The server does offer actions in this test, so an empty list shows that a balloon is sent
    // without buttons, unlike a question.
    EXPECT_TRUE(running->actions.empty());

    click(10);  // Pair a headset…
    const auto pairing = notification_number(2);
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->summary, "Pairing open (2 min)");
    EXPECT_EQ(pairing->body, "In the headset, bring up the PC screen from the Objects menu.");
    EXPECT_TRUE(control().pairing_open(now()));
    const std::optional<LayoutItem> cancel = find_label(menu(), "Cancel pairing");
    ASSERT_TRUE(cancel);
    // The entry keeps its id and changes its text: the same id 10 opens pairing or cancels it,
    // depending on the state.
    EXPECT_EQ(cancel->id, 10);

    // Set without a bump(): the tray has to notice this flag by itself.
    control().driver_missing->store(true);
    const auto gamepad = notification_number(3);
    ASSERT_TRUE(gamepad);
    EXPECT_EQ(gamepad->summary, "Gamepad detected in the headset");
    // No driver item here: the hint says how to make /dev/uinput usable.
    EXPECT_EQ(gamepad->body, text(Text::MenuGamepadUinputMissing, Lang::English));
}

TEST_F(LinuxTray, PauseRemoveAndQuitThroughTheMenusEvent) {
    start_tray();
    // Waiting for it first keeps the counts steady; otherwise the balloon could arrive after
    // `before` is read below and be taken for the question.
    ASSERT_TRUE(notification_number(1));  // the start-up balloon
    click(20);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return control().paused.load(); }, 5s));
    const std::optional<LayoutItem> pause = find_label(menu(), "Pause");
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->toggle_state, 1);

    control().with_store([](HeadsetStore& store) {
        store.headsets.push_back(PairedHeadset{"Quest_3", HeadsetId{1}, PairingKey{}, 0});
        store.headsets.push_back(PairedHeadset{"Quest Pro", HeadsetId{2}, PairingKey{}, 0});
    });
    control().bump();
    const std::vector<LayoutItem> items = menu();
    const std::optional<LayoutItem> headsets = find_label(items, "Paired headsets (2)");
    ASSERT_TRUE(headsets);
    // An underscore is doubled: dbusmenu would read one as an access key.
    EXPECT_EQ(labels(headsets->children), (std::vector<std::string>{"Remove \"Quest__3\"…", "Remove \"Quest Pro\"…"}));
    // The id is 1000 plus the position in the store, so "Quest Pro", second in the list, is 1001.
    EXPECT_EQ(headsets->children[1].id, 1001);

    // Answered No: nothing goes. Answered Yes: that headset goes.
    for (const char* answer : {"no", "yes"}) {
        const std::size_t before = services_->notifications().size();
        // The second round clicks the same id again. It gets a question about "Quest Pro" just
        // because the "no" of the first round left that headset in place.
        click(1001);
        const auto question = notification_number(before + 1);
        ASSERT_TRUE(question);
        EXPECT_EQ(question->body,
                  "Remove \"Quest Pro\"?\nThis headset will no longer be able to connect without "
                  "being paired again.");
        EXPECT_EQ(question->actions, (std::vector<std::string>{"yes", "Yes", "no", "No"}));
        services_->invoke_action(question->id, answer);
        // The tray closes the question after either answer. Waiting for that makes sure one round
        // is over before the next click.
        ASSERT_TRUE(DesktopServices::wait_for(
            [&] {
                const auto closed = services_->closed_by_client();
                return std::find(closed.begin(), closed.end(), question->id) != closed.end();
            },
            5s));
    }
    ASSERT_TRUE(DesktopServices::wait_for(
        [&] { return control().with_store([](const HeadsetStore& store) { return store.headsets.size() == 1; }); },
        5s));
    EXPECT_EQ(control().with_store([](const HeadsetStore& store) { return store.headsets[0].name; }), "Quest_3");

    click(99);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return ended_.load(); }, 10s));
    EXPECT_TRUE(outcome_.ok());
    // Quit from the menu must set this flag as well, since the service loop returns on nothing
    // else.
    EXPECT_TRUE(control().quit.load());
    // The item left the bus with the tray.
    GVariant* owner =
        g_dbus_connection_call_sync(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", item_name_.c_str()), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    // Starts as TRUE so that the check passes on the bus's own answer and not on an initial value.
    gboolean owned = TRUE;
    g_variant_get(owner, "(b)", &owned);
    g_variant_unref(owner);
    EXPECT_FALSE(owned);
}

TEST_F(LinuxTray, ADismissedOrUnansweredQuestionIsNo) {
    // Short enough for the test to sit through a timeout. The same value reaches the server as
    // expire_timeout, checked below as 300 ms.
    backends_.question_time = 300ms;
    start_tray();
    ASSERT_TRUE(notification_number(1));
    control().with_store([](HeadsetStore& store) {
        store.headsets.push_back(PairedHeadset{"Quest 3", HeadsetId{1}, PairingKey{}, 0});
    });
    control().bump();
    ASSERT_TRUE(find_label(menu(), "Remove \"Quest 3\"…"));  // the host opens the menu
    click(1000);
    const auto dismissed = notification_number(2);
    ASSERT_TRUE(dismissed);
    EXPECT_EQ(dismissed->expire_timeout, 300);
    services_->dismiss(dismissed->id);
    // The tray is not left waiting: the next command runs, and then its question times out.
    click(20);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return control().paused.load(); }, 5s));
    click(1000);
    const auto unanswered = notification_number(3);
    ASSERT_TRUE(unanswered);
    // No one answers this time, so the close can come from the tray alone, when its 300 ms have
    // run out.
    ASSERT_TRUE(DesktopServices::wait_for(
        [&] {
            const auto closed = services_->closed_by_client();
            return std::find(closed.begin(), closed.end(), unanswered->id) != closed.end();
        },
        5s));
    // The second click on Pause resumes, which shows that the tray takes commands again after the
    // timeout too.
    click(20);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return !control().paused.load(); }, 5s));
    EXPECT_EQ(control().with_store([](const HeadsetStore& store) { return store.headsets.size(); }), 1u);
}

// Waiting for an answer must not hold up the end of the program: the quit flag has to break that
// wait.
TEST_F(LinuxTray, QuitWhileAQuestionIsOpenEndsTheTray) {
    start_tray();
    ASSERT_TRUE(notification_number(1));
    control().with_store([](HeadsetStore& store) {
        store.headsets.push_back(PairedHeadset{"Quest 3", HeadsetId{1}, PairingKey{}, 0});
    });
    control().bump();
    ASSERT_TRUE(find_label(menu(), "Remove \"Quest 3\"…"));
    click(1000);
    const auto question = notification_number(2);
    ASSERT_TRUE(question);
    control().quit.store(true);  // as --quit's signal does
    ASSERT_TRUE(DesktopServices::wait_for([&] { return ended_.load(); }, 5s));
    // The answer that comes too late changes nothing.
    services_->invoke_action(question->id, "yes");
    EXPECT_EQ(control().with_store([](const HeadsetStore& store) { return store.headsets.size(); }), 1u);
}

TEST_F(LinuxTray, TheSessionBusGoingAwayEndsTheTray) {
    start_tray();
    // This cuts off the test's own client and services as well, so what follows looks at the
    // tray's thread and state and makes no more calls over the bus.
    bus_.stop();
    ASSERT_TRUE(DesktopServices::wait_for([&] { return ended_.load(); }, 10s));
    EXPECT_TRUE(outcome_.ok());
    // The tray must set this itself when the bus is lost; the service would go on sleeping
    // otherwise.
    EXPECT_TRUE(control().quit.load());
}

TEST_F(LinuxTray, AServerThatReadsMarkupGetsTheTextEscaped) {
    start_tray(true, true);
    ASSERT_TRUE(notification_number(1));
    control().with_store([](HeadsetStore& store) {
        store.headsets.push_back(PairedHeadset{"<b>A&B</b>", HeadsetId{1}, PairingKey{}, 0});
    });
    control().bump();
    // The menu shows the name as it is. Escaping applies to the notification's body, and there
    // because of the "body-markup" capability.
    ASSERT_TRUE(find_label(menu(), "Remove \"<b>A&B</b>\"…"));
    click(1000);
    const auto question = notification_number(2);
    ASSERT_TRUE(question);
    // rfind() with position 0 can match at the very start only, so this is a test for a prefix.
    // Quotes, angle brackets and the ampersand each become an entity.
    EXPECT_EQ(question->body.rfind("Remove &quot;&lt;b&gt;A&amp;B&lt;/b&gt;&quot;?\n", 0), 0u) << question->body;
    services_->invoke_action(question->id, "no");
}

TEST_F(LinuxTray, AutostartEntryAppearsAndGoesAndOnlyOursCounts) {
    start_tray();
    const std::string entry = config_home_.file("autostart/veilcast.desktop");
    click(21);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return read_file(entry).ok(); }, 5s));
    const std::string text = test::read_text(entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    // The line breaks on both sides make this match the whole line, so extra arguments or missing
    // quotes would fail.
    EXPECT_NE(text.find("\nExec=\"/opt/veilcast test/veilcast\"\n"), std::string::npos) << text;
    ASSERT_TRUE(find_label(menu(), "Start at login"));
    EXPECT_EQ(find_label(menu(), "Start at login")->toggle_state, 1);

    click(21);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return !read_file(entry).ok(); }, 5s));
    EXPECT_EQ(find_label(menu(), "Start at login")->toggle_state, 0);

    // Another program's entry of that name is not ours: unchecked, and replaced by ours.
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n";
    ASSERT_TRUE(write_file(entry, ByteView(reinterpret_cast<const std::uint8_t*>(foreign.data()), foreign.size()),
                           Privacy::Default));
    // The check mark follows the content of the file and not its mere presence: the name is right
    // here, but Exec starts another program.
    EXPECT_EQ(find_label(menu(), "Start at login")->toggle_state, 0);
    // As the entry counts as off, the click writes ours over it instead of deleting it. The file
    // exists already, so the wait below looks at its text.
    click(21);
    EXPECT_TRUE(DesktopServices::wait_for(
        [&] { return test::read_text(entry).find("/opt/veilcast test/veilcast") != std::string::npos; }, 5s));
}

TEST_F(LinuxTray, OpenTheLogRunsTheOpenerWithThePathAsOneArgument) {
    test::TempDir tools;
    const std::string opener = tools.file("opener");
    // The script writes the number of its arguments, a bar and the first argument. A path that had
    // been split at a space would show a number above 1.
    const std::string script = "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + tools.file("opened") + "'\n";
    ASSERT_TRUE(write_file(opener, ByteView(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()),
                           Privacy::Default));
    // The tray has to execute this file, which needs the execute bit.
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    backends_.open_program = opener;
    start_tray();
    click(22);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return read_file(tools.file("opened")).ok(); }, 5s));
    EXPECT_EQ(test::read_text(tools.file("opened")), "1|" + path_join(data_.path(), kLogFileName));
}

TEST_F(LinuxTray, EraseRemovesTheDataAndOurAutostartEntryThenQuits) {
    start_tray();
    const std::string entry = config_home_.file("autostart/veilcast.desktop");
    click(21);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return read_file(entry).ok(); }, 5s));
    // Makes sure there is a log to erase, so that its absence at the end means something; the
    // token file below serves the same purpose.
    log_line("before the erase");
    test::write_text(path_join(data_.path(), "portal-screencast.token"), "kept-permission\n");
    const std::size_t before = services_->notifications().size();
    click(23);
    const auto question = notification_number(before + 1);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->body, text(Text::EraseConfirmLinux, Lang::English));
    services_->invoke_action(question->id, "yes");
    ASSERT_TRUE(DesktopServices::wait_for([&] { return ended_.load(); }, 10s));
    EXPECT_FALSE(read_file(entry).ok());
    EXPECT_FALSE(read_file(path_join(data_.path(), kLogFileName)).ok());
    EXPECT_FALSE(read_file(path_join(data_.path(), "portal-screencast.token")).ok());
    EXPECT_TRUE(control().with_store([](const HeadsetStore& store) { return store.headsets.empty(); }));
}

// The tray's real receive loop on loopback, so that the test client pairs through it.
void run_receive_loop(std::shared_ptr<ControlState> control, std::atomic<std::uint16_t>& port) {
    // Port 0 lets the system pick a free one, so tests running side by side do not collide.
    auto socket = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    // On a failure here the port stays 0, and the test fails at its wait for a port instead of
    // hanging.
    if (!socket) return;
    // Published once the socket is bound. A datagram that arrives before the receive loop runs
    // waits in the socket's buffer.
    port.store(socket->local_address()->port);
    auto endpoint = std::make_shared<Endpoint>(std::move(socket).value());
    auto rx = start_receive_loop(endpoint, control, false, PeripheralSinks{});
    if (!rx) return;
    while (!control->quit.load()) std::this_thread::sleep_for(10ms);
    // The order matters: the receive thread is told to stop and then joined, so it does not
    // outlive this call.
    endpoint->stop = true;
    rx->join();
}

class LinuxTrayPairing : public LinuxTray {
protected:
    // The base class goes first because it installs the sleeping service, which is replaced here.
    // start_tray() then wraps this one, so control() works as in the other tests.
    void SetUp() override {
        LinuxTray::SetUp();
        backends_.service = [this](const ServiceConfig&, std::shared_ptr<ControlState> control) {
            run_receive_loop(std::move(control), port_);
        };
    }

    // Blocks until the pairing is accepted, refused or out of time. `printed` grows on the calling
    // thread, so a test that runs this on another thread must join it before reading.
    Result<ClientPairing> pair(std::string& printed) {
        auto socket = open_client_socket(host());
        if (!socket) return std::move(socket).take_error();
        PairingLimits limits;
        // Longer than the 10 s that notification_number() may spend waiting for the question, so
        // the client does not give up first.
        limits.done = 20s;
        return pair_with_host(*socket, host(), limits, [&printed](std::string_view line) { printed += line; });
    }

    // Reads the port at the moment of the call, so it is of use once a test has seen port_ become
    // non-zero.
    SocketAddress host() const { return SocketAddress{IpAddress::v4(127, 0, 0, 1), port_.load()}; }

    std::atomic<std::uint16_t> port_{0};
};

TEST_F(LinuxTrayPairing, TheQuestionAnsweredThroughTheNotificationsActionPairsTheClient) {
    start_tray();
    ASSERT_TRUE(DesktopServices::wait_for([&] { return port_.load() != 0; }, 5s));
    click(10);
    // The start-up balloon and the pairing balloon, then the question.
    ASSERT_TRUE(notification_number(2));
    ASSERT_TRUE(control().pairing_open(now()));

    std::string printed;
    Result<ClientPairing> paired = Error{"not run"};
    // pair() does not return before the question is answered, and the test thread is the one to
    // answer it, hence a thread of its own.
    std::thread client([&] { paired = pair(printed); });
    const auto question = notification_number(3);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->actions, (std::vector<std::string>{"yes", "Yes", "no", "No"}));
    // 90 s in milliseconds, the time for a question when a test leaves question_time alone.
    EXPECT_EQ(question->expire_timeout, 90000);
    services_->invoke_action(question->id, "yes");
    client.join();
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(control().with_store([](const HeadsetStore& store) { return store.headsets.size(); }), 1u);
    // The body holds the code the client computed, as two groups of three digits.
    const std::size_t code_at = printed.find("code ");
    ASSERT_NE(code_at, std::string::npos) << printed;
    // "code " has 5 characters, and the code after it 7: three digits, a space and three digits,
    // as in "123 456".
    const std::string code = printed.substr(code_at + 5, 7);
    EXPECT_NE(question->body.find("        " + code + "\n"), std::string::npos) << question->body << "\n" << printed;
    EXPECT_NE(question->body.find("wants to connect to this PC."), std::string::npos);
}

TEST_F(LinuxTrayPairing, WithoutActionsTheQuestionIsRefusedWithTheWayToPairInATerminal) {
    // The server starts without "actions", so no answer could ever come back through a button.
    start_tray(false);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return port_.load() != 0; }, 5s));
    click(10);
    ASSERT_TRUE(DesktopServices::wait_for([&] { return control().pairing_open(now()); }, 5s));
    std::string printed;
    // Can run on the test thread this time: the tray refuses by itself, so nobody has to answer
    // meanwhile.
    const Result<ClientPairing> paired = pair(printed);
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().message, "pairing refused on the PC");
    EXPECT_EQ(control().with_store([](const HeadsetStore& store) { return store.headsets.size(); }), 0u);
    // With no button to press, the user finds the command for pairing in a terminal in the log.
    EXPECT_NE(test::read_text(path_join(data_.path(), kLogFileName)).find("veilcast --console --pair"),
              std::string::npos);
    for (const auto& sent : services_->notifications()) EXPECT_TRUE(sent.actions.empty()) << sent.body;
}

}  // namespace

}  // namespace veilcast
