/*
 * Replays Windows-style mouse and keyboard records on a Linux desktop through the RemoteDesktop
 * portal's Notify calls over D-Bus. inject takes the records in order, drops those for a device
 * the desktop did not grant, and hands the rest to mouse or keyboard, which turn them into portal
 * arguments. notify puts the session and the options in front of those arguments, and send makes
 * the call. Between records the injector keeps the first half of a surrogate pair, separately for
 * presses and releases.
 */
#include "platform/linux/input_portal.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/log.hpp"
#include "platform/linux/keysyms.hpp"
#include "platform/linux/portal_screencast.hpp"
#include "platform/linux/xkb_layout.hpp"

namespace veilcast {

namespace {

constexpr char kBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr int kFirstCallTimeoutMs = 2000;

// evdev button codes (linux/input-event-codes.h).
constexpr std::int32_t kBtnLeft = 0x110;
constexpr std::int32_t kBtnRight = 0x111;
constexpr std::int32_t kBtnMiddle = 0x112;
constexpr std::int32_t kBtnSide = 0x113;
constexpr std::int32_t kBtnExtra = 0x114;

constexpr std::int32_t kWheelStep = 120;
constexpr double kAxisPerNotch = 15.0;  // what a notch scrolls as a smooth axis
constexpr std::uint32_t kAxisVertical = 0;
constexpr std::uint32_t kAxisHorizontal = 1;

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

class PortalInjector final : public InputInjector {
public:
    // Takes its own reference to the connection and copies the values it needs, so the target need
    // not outlive the constructor.
    PortalInjector(const PortalInputTarget& target, XkbLayout layout)
        : connection_(G_DBUS_CONNECTION(g_object_ref(target.connection))),
          session_(target.session_handle),
          node_(target.node_id),
          devices_(target.devices),
          layout_(std::move(layout)) {
        area_ = VirtualScreen{target.place.left, target.place.top, target.place.right - target.place.left,
                              target.place.bottom - target.place.top};
        // At least 1, because the pointer mapping divides by the size and subtracts 1 from it
        // unsigned.
        picture_width_ = std::max<std::uint32_t>(target.picture_width, 1);
        picture_height_ = std::max<std::uint32_t>(target.picture_height, 1);
        // Without a stream size the picture's own is used, which makes the scale 1.
        stream_width_ = target.stream_width > 0 ? target.stream_width : static_cast<double>(picture_width_);
        stream_height_ = target.stream_height > 0 ? target.stream_height : static_cast<double>(picture_height_);
        std::string what;
        if (devices_ & kDevicePointer) what = "pointer";
        if (devices_ & kDeviceKeyboard) what += what.empty() ? "keyboard" : " and keyboard";
        description_ = format("the desktop portal's remote desktop ({} on PipeWire node {})", what, node_);
    }
    ~PortalInjector() override { g_object_unref(connection_); }

    std::string name() const override { return description_; }
    VirtualScreen virtual_screen() override { return area_; }
    std::uint16_t scan_code(std::uint16_t vk) override {
        return static_cast<std::uint16_t>(layout_.key_for_vk(vk, false));
    }

    void inject(std::span<const InputRecord> records) override {
        for (const InputRecord& record : records) {
            if (record.type == InputType::Mouse) {
                if (devices_ & kDevicePointer) mouse(record.mouse);
            } else if (devices_ & kDeviceKeyboard) {
                keyboard(record.keyboard);
            }
        }
    }

private:
    // One call: the session, the options (none: empty), then `tail`'s values.
    void notify(const char* method, GVariant* tail, GVariant* options = nullptr) {
        // The values of `tail` are unpacked behind the two leading arguments: a tail of (dd) goes
        // out as (oa{sv}dd).
        GVariantBuilder call;
        g_variant_builder_init(&call, G_VARIANT_TYPE_TUPLE);
        g_variant_builder_add(&call, "o", session_.c_str());
        g_variant_builder_add_value(&call, options ? options : g_variant_new("a{sv}", nullptr));
        // Takes over the floating reference that g_variant_new returns, so that the unref below
        // releases the tuple; the builder holds references of its own to the children.
        g_variant_ref_sink(tail);
        GVariantIter iter;
        g_variant_iter_init(&iter, tail);
        while (GVariant* child = g_variant_iter_next_value(&iter)) {
            g_variant_builder_add_value(&call, child);
            g_variant_unref(child);
        }
        g_variant_unref(tail);
        send(method, g_variant_builder_end(&call));
    }

    // The first call is answered, so that a portal that refuses the input says so once in the
    // log; the others go without waiting, in order.
    void send(const char* method, GVariant* parameters) {
        if (answered_) {
            g_dbus_connection_call(connection_, kBusName, kPath, kRemoteDesktop, method, parameters, nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
            return;
        }
        // Set before the call, so a refusal or a time-out costs the wait once and later input goes
        // out without it.
        answered_ = true;
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(connection_, kBusName, kPath, kRemoteDesktop, method, parameters, nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, kFirstCallTimeoutMs, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
        } else {
            log_line(format("input: the desktop portal refused {}: {}", method, error ? error->message : "no answer"));
            if (error) g_error_free(error);
        }
    }

    void mouse(const MouseInput& m) {
        if ((m.flags & kMouseEventMove) && (m.flags & kMouseEventAbsolute)) {
            // 0..65535 spans the picture from its first to its last pixel; the stream's own
            // coordinates may be scaled from the picture's.
            const auto axis = [](std::int32_t value, std::uint32_t pixels, double stream) {
                // For 1920 pixels the value 32768 gives 32768 × 1919 / 65535 = 959.51, rounded to
                // pixel 960; on a stream 1280 wide that is 960 × 1280 / 1920 = 640. The clamp puts
                // values outside the range on the edge pixels.
                const double pixel = std::round(std::clamp(value, 0, 65535) * (pixels - 1) / 65535.0);
                return pixel * stream / pixels;
            };
            // Motion goes out before the buttons of the same record, so a click lands where the
            // record moved to. The node id tells the portal which stream the coordinates belong
            // to.
            notify("NotifyPointerMotionAbsolute",
                   g_variant_new("(udd)", node_, axis(m.dx, picture_width_, stream_width_),
                                 axis(m.dy, picture_height_, stream_height_)));
        } else if (m.flags & kMouseEventMove) {
            notify("NotifyPointerMotion", g_variant_new("(dd)", static_cast<double>(m.dx), static_cast<double>(m.dy)));
        }
        const auto button = [&](std::uint32_t down, std::uint32_t up, std::int32_t code) {
            if (m.flags & (down | up))
                notify("NotifyPointerButton", g_variant_new("(iu)", code, (m.flags & down) ? 1u : 0u));
        };
        button(kMouseEventLeftDown, kMouseEventLeftUp, kBtnLeft);
        button(kMouseEventRightDown, kMouseEventRightUp, kBtnRight);
        button(kMouseEventMiddleDown, kMouseEventMiddleUp, kBtnMiddle);
        // The side buttons share one pair of flags, and mouse_data tells which is meant. The same
        // field holds the amount in wheel records, but without an X flag button sends nothing.
        if (m.mouse_data & kXButton1) button(kMouseEventXDown, kMouseEventXUp, kBtnSide);
        if (m.mouse_data & kXButton2) button(kMouseEventXDown, kMouseEventXUp, kBtnExtra);
        // A Windows wheel turned forward scrolls up: negative steps on the vertical axis.
        if (m.flags & kMouseEventWheel) wheel(kAxisVertical, -m.mouse_data);
        if (m.flags & kMouseEventHWheel) wheel(kAxisHorizontal, m.mouse_data);
    }

    // Whole notches as discrete steps; anything finer as a smooth scroll of its share.
    void wheel(std::uint32_t axis, std::int32_t amount) {
        // -240 is a whole number of notches and goes out as -2 steps; 60 is half a notch and goes
        // out below as 60 × 15 / 120 = 7.5.
        if (amount % kWheelStep == 0) {
            notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, amount / kWheelStep));
            return;
        }
        const double value = amount * kAxisPerNotch / kWheelStep;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        // A finer amount stands by itself, so the scroll is declared finished at once.
        g_variant_builder_add(&options, "{sv}", "finish", g_variant_new_boolean(TRUE));
        notify("NotifyPointerAxis",
               g_variant_new("(dd)", axis == kAxisHorizontal ? value : 0.0, axis == kAxisVertical ? value : 0.0),
               g_variant_builder_end(&options));
    }

    void keyboard(const KeyboardInput& k) {
        const bool up = (k.flags & kKeyEventKeyUp) != 0;
        if (k.flags & kKeyEventUnicode) {
            // The desktop finds the key of a character on its own layout.
            std::uint16_t& pending = up ? pending_up_ : pending_down_;
            char32_t code = k.scan;
            // A character beyond U+FFFF comes as two records. The first half is kept and sends
            // nothing until the second arrives; presses and releases have a slot each, so a
            // release of the first half may come before the press of the second.
            if (is_high_surrogate(k.scan)) {
                pending = k.scan;
                return;
            }
            if (is_low_surrogate(k.scan)) {
                if (pending == 0) return;
                // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                code = 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (k.scan - 0xDC00);
            }
            // Also forgets a first half that an ordinary character followed, so it cannot join a
            // later second half.
            pending = 0;
            const std::uint32_t keysym = keysym_for_character(code);
            if (keysym == kNoSymbol) return;
            notify("NotifyKeyboardKeysym", g_variant_new("(iu)", static_cast<std::int32_t>(keysym), up ? 0u : 1u));
            return;
        }
        // The extended flag tells apart keys that share a virtual key code, such as Enter and the
        // keypad's Enter.
        const std::uint32_t code = layout_.key_for_vk(k.vk, (k.flags & kKeyEventExtendedKey) != 0);
        if (code == 0) return;  // no key of this layout carries it
        notify("NotifyKeyboardKeycode", g_variant_new("(iu)", static_cast<std::int32_t>(code), up ? 0u : 1u));
    }

    GDBusConnection* connection_;
    std::string session_;
    std::uint32_t node_;
    std::uint32_t devices_;
    XkbLayout layout_;
    VirtualScreen area_;
    std::uint32_t picture_width_ = 1;
    std::uint32_t picture_height_ = 1;
    double stream_width_ = 1;
    double stream_height_ = 1;
    std::string description_;
    bool answered_ = false;
    // 0 means that no half is waiting; first halves start at 0xD800, so the two cannot be
    // confused.
    std::uint16_t pending_down_ = 0;
    std::uint16_t pending_up_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> open_portal_injector(const PortalInputTarget& target) {
    if ((target.devices & (kDeviceKeyboard | kDevicePointer)) == 0)
        return make_error("the desktop granted the remote desktop neither keyboard nor pointer");
    if (!target.connection) return make_error("the desktop portal's session has no connection");
    // Built even for a pointer-only grant, because scan_code looks keys up in it.
    auto layout = XkbLayout::create_default();
    if (!layout) return std::move(layout).take_error();
    return std::unique_ptr<InputInjector>(std::make_unique<PortalInjector>(target, std::move(*layout)));
}

}  // namespace veilcast
