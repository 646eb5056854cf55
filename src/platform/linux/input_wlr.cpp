/*
 * Turns Windows-style mouse and keyboard records into requests on a Wayland connection that the
 * injector owns. open() makes the keymap, then connect() learns what the compositor offers in one
 * roundtrip and where its outputs lie in a second, makes the keyboard and the pointer, and ends
 * with a third roundtrip that brings refusals to light. From then on inject() reads waiting
 * events, sends the records in order and flushes. Wheel remainders, halves of surrogate pairs and
 * the xkb state live on between batches, so the order of records matters across calls as well as
 * within one.
 */
#include "platform/linux/input_wlr.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "core/environment.hpp"
#include "core/format.hpp"
#include "core/platform_error.hpp"
#include "platform/linux/keysyms.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/linux/xkb_layout.hpp"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"
#include "xdg-output-unstable-v1-client.h"

namespace veilcast {

namespace {

// create_virtual_pointer_with_output exists from this version of the manager on. The bind is
// capped at it, and make_pointer() checks the bound version before it sends that request.
constexpr std::uint32_t kPointerWithOutputVersion = 2;
// An older compositor still gets bound at its own version but sends no name; a target given by
// name then matches nothing and the pointer spans the whole layout.
constexpr std::uint32_t kOutputVersion = 4;  // the output's name

// evdev button codes (linux/input-event-codes.h).
constexpr std::uint32_t kBtnLeft = 0x110;
constexpr std::uint32_t kBtnRight = 0x111;
constexpr std::uint32_t kBtnMiddle = 0x112;
constexpr std::uint32_t kBtnSide = 0x113;   // back
constexpr std::uint32_t kBtnExtra = 0x114;  // forward

constexpr std::int32_t kWheelStep = 120;  // one notch of a Windows wheel
constexpr double kAxisPerNotch = 15.0;    // what a wheel notch scrolls in wl_pointer units

// Runs after the body of ~WlrInjector, because members are destroyed once the body is done: the
// proxies are gone before the connection they belong to is closed.
struct DisplayDeleter {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

// One output of the compositor. Its address is the data pointer of two listeners, so it stays in
// one heap allocation for as long as its proxies live.
struct Output {
    wl_output* proxy = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;
    // Empty until the first xdg-output event, and for good where the compositor has no xdg-output
    // manager; such an output cannot be found by place and adds nothing to the layout's box.
    std::optional<DesktopRect> place;  // in the layout, from xdg-output
    std::int32_t x = 0, y = 0;

    // The xdg-output goes before the wl_output it was made from. Both tests are needed: xdg stays
    // null without a manager.
    ~Output() {
        if (xdg) zxdg_output_v1_destroy(xdg);
        if (proxy) wl_output_destroy(proxy);
    }
};

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// Wayland timestamps are milliseconds from an arbitrary start in 32 bits. The cast keeps the low
// 32 bits, so the value wraps after about 49.7 days; the steady clock keeps changes of the wall
// clock out of it.
std::uint32_t time_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Exists outside open() only once connect() has succeeded, so inject() uses display_, pointer_,
// keyboard_ and state_ without testing them.
class WlrInjector final : public InputInjector {
public:
    static Result<std::unique_ptr<InputInjector>> open(const WlrInputTarget& target);

    // Also runs when connect() gave up halfway, hence a test before each call. Objects are
    // destroyed before the managers that made them, and the flush at the end sends these requests
    // out, since closing the connection does not.
    ~WlrInjector() override {
        if (state_) xkb_state_unref(state_);
        if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        outputs_.clear();
        if (pointer_manager_) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
        if (keyboard_manager_) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager_);
        if (xdg_outputs_) zxdg_output_manager_v1_destroy(xdg_outputs_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_flush(display_.get());
    }

    std::string name() const override { return description_; }

    void inject(std::span<const InputRecord> records) override {
        // An error of a Wayland connection is permanent: after one, later batches are dropped here
        // and nothing reconnects.
        if (records.empty() || wl_display_get_error(display_.get()) != 0) return;
        read_events();
        // The whole batch shares one timestamp; the order of the requests alone tells its records
        // apart.
        const std::uint32_t time = time_ms();
        for (const InputRecord& record : records) {
            if (record.type == InputType::Mouse) {
                mouse(record.mouse, time);
            } else {
                keyboard(record.keyboard, time);
            }
        }
        // Requests gather in the client's buffer; without this flush the end of a batch could wait
        // there until the next one.
        wl_display_flush(display_.get());
    }

    // Set once by make_pointer() together with the extents. Output events that come later update
    // the Output entries but not this area.
    VirtualScreen virtual_screen() override { return area_; }

    // The answer is an evdev code, found as keyboard() finds it for a record without the extended
    // flag; 0 when the layout has no key for vk.
    std::uint16_t scan_code(std::uint16_t vk) override {
        return static_cast<std::uint16_t>(layout_.key_for_vk(vk, false));
    }

private:
    explicit WlrInjector(XkbLayout layout) : layout_(std::move(layout)) {}

    Status connect(const WlrInputTarget& target);
    Status make_keyboard();
    void make_pointer(const WlrInputTarget& target);

    // The compositor's events (output changes, pings of the display) are read without waiting,
    // so that its messages never fill the socket.
    void read_events() {
        wl_display* d = display_.get();
        // prepare_read refuses while events are still queued, so the queue is emptied first. When
        // dispatching fails no read has been prepared, so returning leaves nothing to cancel.
        while (wl_display_prepare_read(d) != 0) {
            if (wl_display_dispatch_pending(d) < 0) return;
        }
        pollfd fd{wl_display_get_fd(d), POLLIN, 0};
        // A prepared read must end in read_events or cancel_read. With a timeout of 0 the poll
        // just looks, and injection does not wait for the compositor.
        if (poll(&fd, 1, 0) > 0) {
            wl_display_read_events(d);
        } else {
            wl_display_cancel_read(d);
        }
        // Reading only queues the events; this call runs the listeners.
        wl_display_dispatch_pending(d);
    }

    // One record may carry motion, buttons and wheels at once. Motion goes first so that a click
    // lands at the new position, and each group closes with a frame, which tells the compositor
    // that the events before it belong together.
    void mouse(const MouseInput& m, std::uint32_t time) {
        if (m.flags & kMouseEventMove) {
            if (m.flags & kMouseEventAbsolute) {
                // 0..65535 spans the area from its first to its last pixel.
                const auto axis = [](std::int32_t value, std::uint32_t extent) {
                    // With an extent of 1920, 0 gives 0, 32768 gives 960 (959.51 rounded) and
                    // 65535 gives 1919. The max keeps an extent of 0 from wrapping around at the
                    // subtraction. The product is formed in 32 unsigned bits, which holds for
                    // extents up to 65538.
                    return static_cast<std::uint32_t>(
                        std::lround(std::clamp(value, 0, 65535) * (std::max<std::uint32_t>(extent, 1) - 1) / 65535.0));
                };
                zwlr_virtual_pointer_v1_motion_absolute(pointer_, time, axis(m.dx, extent_width_),
                                                        axis(m.dy, extent_height_), extent_width_, extent_height_);
            } else {
                // Relative motion has no extent: dx and dy become 24.8 fixed point numbers, 5
                // being sent as 1280.
                zwlr_virtual_pointer_v1_motion(pointer_, time, wl_fixed_from_int(m.dx), wl_fixed_from_int(m.dy));
            }
            zwlr_virtual_pointer_v1_frame(pointer_);
        }
        // down and up are the two flag bits of one button; a record with neither sends nothing for
        // it, not even a frame.
        const auto button = [&](std::uint32_t down, std::uint32_t up, std::uint32_t code) {
            if (m.flags & (down | up)) {
                zwlr_virtual_pointer_v1_button(
                    pointer_, time, code,
                    (m.flags & down) ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
                zwlr_virtual_pointer_v1_frame(pointer_);
            }
        };
        button(kMouseEventLeftDown, kMouseEventLeftUp, kBtnLeft);
        button(kMouseEventRightDown, kMouseEventRightUp, kBtnRight);
        button(kMouseEventMiddleDown, kMouseEventMiddleUp, kBtnMiddle);
        // Both side buttons share one pair of flags, and mouse_data tells which is meant. A wheel
        // amount in mouse_data may have the same bits set, but without an X flag the lambda sends
        // nothing.
        if (m.mouse_data & kXButton1) button(kMouseEventXDown, kMouseEventXUp, kBtnSide);
        if (m.mouse_data & kXButton2) button(kMouseEventXDown, kMouseEventXUp, kBtnExtra);
        // A Windows wheel turned forward scrolls up: negative on Wayland's vertical axis.
        if (m.flags & kMouseEventWheel) wheel(WL_POINTER_AXIS_VERTICAL_SCROLL, -m.mouse_data, vertical_rest_, time);
        // Not negated, unlike the vertical wheel: positive means right on both sides.
        if (m.flags & kMouseEventHWheel) wheel(WL_POINTER_AXIS_HORIZONTAL_SCROLL, m.mouse_data, horizontal_rest_, time);
    }

    // Whole notches go as discrete steps with their scroll amount; a part of a notch (a fine
    // wheel) scrolls its share at once and counts towards the next whole step.
    void wheel(std::uint32_t axis, std::int32_t amount, std::int32_t& rest, std::uint32_t time) {
        // 64 bits, so that a large amount added to the remainder cannot overflow.
        const std::int64_t total = static_cast<std::int64_t>(rest) + amount;
        // Division rounds towards zero, so the remainder keeps the sign of the total. Three
        // amounts of 50 give totals 50, 100 and 150, hence 0, 0 and 1 steps, with 50, 100 and 30
        // left over.
        const std::int64_t steps = total / kWheelStep;
        rest = static_cast<std::int32_t>(total - steps * kWheelStep);
        // Taken from this amount, not from the steps: an amount of 50 scrolls 6.25 even when it
        // completes a notch, because the earlier parts have already scrolled theirs. A full notch
        // of 120 gives 15.
        const wl_fixed_t value = wl_fixed_from_double(amount * kAxisPerNotch / kWheelStep);
        // The source belongs to the frame that the axis event is in, so it is sent again for each
        // wheel event.
        zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
        if (steps != 0) {
            zwlr_virtual_pointer_v1_axis_discrete(pointer_, time, axis, value, static_cast<std::int32_t>(steps));
        } else {
            zwlr_virtual_pointer_v1_axis(pointer_, time, axis, value);
        }
        zwlr_virtual_pointer_v1_frame(pointer_);
    }

    // A release is looked up anew, not remembered from its press. It reaches the same key because
    // the layout stays the same after open(), provided that both records carry the same code and
    // flags.
    void keyboard(const KeyboardInput& k, std::uint32_t time) {
        const bool up = (k.flags & kKeyEventKeyUp) != 0;
        std::uint32_t code = 0;
        // With this flag the record's scan holds a UTF-16 code unit, and vk is not looked at.
        if (k.flags & kKeyEventUnicode) {
            code = character_key(k.scan, up);
        } else {
            code = layout_.key_for_vk(k.vk, (k.flags & kKeyEventExtendedKey) != 0);
        }
        if (code == 0) return;  // nothing on this layout types it
        key(code, !up, time);
    }

    // A character is typed by the key that gives it without a modifier. UTF-16 code units: a
    // pair of surrogates makes one character, in whatever order its halves come.
    std::uint32_t character_key(std::uint16_t unit, bool up) {
        // Presses and releases keep separate halves. In the order high down, high up, low down,
        // low up, a shared slot would be emptied by the low press, and the release would be
        // dropped with the key still held.
        std::uint16_t& pending = up ? pending_up_ : pending_down_;
        char32_t code = unit;
        if (is_high_surrogate(unit)) {
            // The first half types nothing yet: the 0 makes keyboard() send no key. A second high
            // half in a row replaces the first.
            pending = unit;
            return 0;
        }
        if (is_low_surrogate(unit)) {
            // A low half without a high one before it is no character and is dropped.
            if (pending == 0) return 0;
            // The high half gives the upper ten bits, the low half the lower ten. For D83D DE00:
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (unit - 0xDC00);
        }
        // An ordinary character clears the slot too, so a stray high half is not joined to a low
        // half that comes later.
        pending = 0;
        return layout_.evdev_code(keysym_for_character(code), false);
    }

    // The protocol takes evdev codes, xkb keycodes lie 8 higher: the A key is 30 in the request
    // and 38 in the state. The state must see each press and release, or the modifiers computed
    // from it drift from the keys really held.
    void key(std::uint32_t code, bool down, std::uint32_t time) {
        zwp_virtual_keyboard_v1_key(keyboard_, time, code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // The compositor takes the modifiers from the client of a virtual keyboard.
        xkb_state_update_key(state_, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        const std::uint32_t depressed = xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED);
        const std::uint32_t latched = xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED);
        const std::uint32_t locked = xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED);
        const std::uint32_t group = xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE);
        // Sent on a change only. For Shift+A, pressing Shift turns depressed from 0 to 1 and sends
        // it, A changes nothing, and releasing Shift sends 0 again.
        if (depressed != mods_[0] || latched != mods_[1] || locked != mods_[2] || group != mods_[3]) {
            mods_ = {depressed, latched, locked, group};
            zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, latched, locked, group);
        }
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
    static const wl_registry_listener kRegistryListener;
    static const wl_output_listener kOutputListener;
    static const zxdg_output_v1_listener kXdgOutputListener;

    // libwayland keeps the addresses of this injector and its outputs as listener data, and of the
    // static listener tables; all of them must outlast the proxies on this connection.
    std::unique_ptr<wl_display, DisplayDeleter> display_;
    std::string display_name_;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
    // The version bound, not the one announced: it decides which requests may be sent.
    std::uint32_t pointer_manager_version_ = 0;
    zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
    zxdg_output_manager_v1* xdg_outputs_ = nullptr;
    std::vector<std::unique_ptr<Output>> outputs_;

    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    XkbLayout layout_;
    xkb_state* state_ = nullptr;
    // The modifiers and group last sent; zeros match a new xkb state with nothing held.
    std::array<std::uint32_t, 4> mods_{};

    VirtualScreen area_;              // what 0..65535 spans, in the layout
    std::uint32_t extent_width_ = 1;  // the pointer's absolute coordinates over that area
    std::uint32_t extent_height_ = 1;
    std::string description_;
    // Parts of a notch not yet counted as a step, from -119 to 119, kept apart for the two wheels.
    std::int32_t vertical_rest_ = 0;
    std::int32_t horizontal_rest_ = 0;
    // A high surrogate waiting for its low half; 0 means none, which no surrogate equals.
    std::uint16_t pending_down_ = 0;
    std::uint16_t pending_up_ = 0;
};

// The removal of a global is ignored: the entry of an output that went away stays until the
// injector is destroyed.
const wl_registry_listener WlrInjector::kRegistryListener{&WlrInjector::global,
                                                          [](void*, wl_registry*, std::uint32_t) {}};

// libwayland aborts when an event arrives whose listener slot is null, so events of no interest
// get empty functions.
const wl_output_listener WlrInjector::kOutputListener{
    [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t) {
        auto& o = *static_cast<Output*>(data);
        o.x = x;
        o.y = y;
    },
    [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
    [](void*, wl_output*) {},
    [](void*, wl_output*, std::int32_t) {},
    [](void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name; },
    [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener WlrInjector::kXdgOutputListener{
    [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
        auto& o = *static_cast<Output*>(data);
        const DesktopRect old = o.place.value_or(DesktopRect{});
        // Position and size come as separate events, and each handler keeps what the other has
        // set. Position 1920,0 on an empty rectangle gives left and right 1920; the size 2560x1440
        // then makes it 1920,0 to 4480,1440.
        o.place = DesktopRect{x, y, x + (old.right - old.left), y + (old.bottom - old.top)};
    },
    [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
        auto& o = *static_cast<Output*>(data);
        const DesktopRect old = o.place.value_or(DesktopRect{});
        o.place = DesktopRect{old.left, old.top, old.left + width, old.top + height};
    },
    [](void*, zxdg_output_v1*) {},
    [](void*, zxdg_output_v1*, const char*) {},
    [](void*, zxdg_output_v1*, const char*) {},
};

// Runs while events are dispatched, first in connect()'s first roundtrip. Of the seat and the
// managers the first one announced is kept; outputs are all collected.
void WlrInjector::global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
    auto& self = *static_cast<WlrInjector*>(data);
    const std::string_view iface(interface);
    if (iface == wl_seat_interface.name && !self.seat_) {
        // Version 1 is enough: the seat is just handed to the requests that create the two
        // devices.
        self.seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (iface == zwlr_virtual_pointer_manager_v1_interface.name && !self.pointer_manager_) {
        // Binding a version above the announced one is a protocol error that ends the connection,
        // hence the min.
        self.pointer_manager_version_ = std::min(version, kPointerWithOutputVersion);
        self.pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_virtual_pointer_manager_v1_interface, self.pointer_manager_version_));
    } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name && !self.keyboard_manager_) {
        self.keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (iface == zxdg_output_manager_v1_interface.name && !self.xdg_outputs_) {
        self.xdg_outputs_ = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    } else if (iface == wl_output_interface.name) {
        auto output = std::make_unique<Output>();
        output->proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, kOutputVersion)));
        // The listener is set before control returns to the dispatcher, so no event of the output
        // is missed. The pointer given here stays good when outputs_ grows, since the vector moves
        // the unique_ptr and not the Output.
        wl_output_add_listener(output->proxy, &kOutputListener, output.get());
        self.outputs_.push_back(std::move(output));
    }
}

// The order matters: globals before the objects made from them, output events before
// make_pointer() compares names and places. On an error the half-made injector is left to its
// destructor.
Status WlrInjector::connect(const WlrInputTarget& target) {
    // For messages only: connecting with a null name makes libwayland look up the display itself.
    display_name_ = env_var("WAYLAND_DISPLAY").value_or("wayland-0");
    display_.reset(wl_display_connect(nullptr));
    if (!display_)
        return make_error(errno_text(format("cannot connect to the Wayland display {}", display_name_), errno));
    registry_ = wl_display_get_registry(display_.get());
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // A roundtrip returns once the compositor has handled the requests before it, so the globals
    // have arrived and a null member below means that it is not offered.
    if (wl_display_roundtrip(display_.get()) < 0) return make_error("the Wayland connection was lost");
    if (!seat_) return make_error("the compositor offers no wl_seat");
    if (!pointer_manager_)
        return make_error("the compositor offers no virtual pointer (zwlr_virtual_pointer_manager_v1)");
    if (!keyboard_manager_)
        return make_error("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)");
    // Optional: without this manager an output can still be matched by its name.
    if (xdg_outputs_) {
        for (auto& output : outputs_) {
            output->xdg = zxdg_output_manager_v1_get_xdg_output(xdg_outputs_, output->proxy);
            zxdg_output_v1_add_listener(output->xdg, &kXdgOutputListener, output.get());
        }
    }
    // Brings the events of the outputs bound during the first roundtrip along with those of the
    // xdg-outputs just made.
    if (wl_display_roundtrip(display_.get()) < 0) return make_error("the Wayland connection was lost");
    if (auto status = make_keyboard(); !status) return status;
    make_pointer(target);
    // A request the compositor refused shows as an error of the connection.
    if (wl_display_roundtrip(display_.get()) < 0 || wl_display_get_error(display_.get()) != 0)
        return make_error(
            errno_text("the compositor refused the virtual pointer or keyboard", wl_display_get_error(display_.get())));
    return {};
}

// The compositor and the local xkb state get the same keymap, so that the modifier masks key()
// computes mean the same on both sides. The keymap must go out before the first key, which the
// protocol refuses without one.
Status WlrInjector::make_keyboard() {
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
    const std::string& text = layout_.text();
    const std::size_t size = text.size() + 1;  // with its terminating NUL, as wl_keyboard hands it
    UniqueFd fd(memfd_create("veilcast-keymap", MFD_CLOEXEC));
    if (!fd) return make_error(errno_text("shared memory for the keymap", errno));
    // A new memfd is empty; writing through a mapping beyond the file's end would raise SIGBUS.
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return make_error(errno_text("shared memory for the keymap", errno));
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return make_error(errno_text("shared memory for the keymap", errno));
    std::memcpy(map, text.c_str(), size);
    // The text stays in the file after the unmapping, and the compositor reads it through the
    // descriptor.
    munmap(map, size);
    // libwayland duplicates the descriptor as it queues the request, so fd may close on return
    // even though nothing has been flushed yet.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                   static_cast<std::uint32_t>(size));
    state_ = xkb_state_new(layout_.keymap());
    if (!state_) return make_error("cannot make an xkb state for the keymap");
    return {};
}

void WlrInjector::make_pointer(const WlrInputTarget& target) {
    const Output* bound = nullptr;
    for (const auto& output : outputs_) {
        // Without a name the top left corner decides and the size is not compared; of two mirrored
        // outputs with the same corner the first is taken.
        const bool same = target.output_name.empty() ? (output->place && output->place->left == target.place.left &&
                                                        output->place->top == target.place.top)
                                                     : output->name == target.output_name;
        if (same) {
            bound = output.get();
            break;
        }
    }
    if (bound && pointer_manager_version_ >= kPointerWithOutputVersion) {
        pointer_ =
            zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(pointer_manager_, seat_, bound->proxy);
        // The area is in layout units, the extents in picture pixels. A screen of scale 2 may have
        // an area of 1920x1080 and extents of 3840x2160; 65535 then becomes x 3839 of 3840, its
        // last pixel column.
        area_ = VirtualScreen{target.place.left, target.place.top, target.place.right - target.place.left,
                              target.place.bottom - target.place.top};
        // The compositor maps the extent onto the output: the picture's pixels keep their place
        // whatever the output's scale.
        extent_width_ = std::max<std::uint32_t>(target.picture_width, 1);
        extent_height_ = std::max<std::uint32_t>(target.picture_height, 1);
        description_ = format("wlroots virtual pointer on output {} and virtual keyboard (Wayland display {})",
                              bound->name, display_name_);
        return;
    }
    // The whole layout: the box around every output.
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
    // Starting from the target keeps the box usable when no output has a place. A target of 0,0 to
    // 1920,1080 beside an output of 1920,0 to 4480,1440 gives an area of 4480x1440; an output left
    // of the origin makes the left edge negative.
    DesktopRect box = target.place;
    for (const auto& output : outputs_) {
        if (!output->place) continue;
        box = DesktopRect{std::min(box.left, output->place->left), std::min(box.top, output->place->top),
                          std::max(box.right, output->place->right), std::max(box.bottom, output->place->bottom)};
    }
    area_ = VirtualScreen{box.left, box.top, box.right - box.left, box.bottom - box.top};
    // The max comes before the cast, so an empty or inverted box gives 1 and not a huge unsigned
    // number.
    extent_width_ = static_cast<std::uint32_t>(std::max(area_.width, 1));
    extent_height_ = static_cast<std::uint32_t>(std::max(area_.height, 1));
    description_ = format("wlroots virtual pointer over the whole layout and virtual keyboard (Wayland display {})",
                          display_name_);
}

// The layout comes first, so a keymap that cannot be made fails before any connection is opened.
Result<std::unique_ptr<InputInjector>> WlrInjector::open(const WlrInputTarget& target) {
    auto layout = XkbLayout::create_default();
    if (!layout) return std::move(layout).take_error();
    // On the heap before connect(), which registers this address with the registry listener; the
    // object must not move afterwards.
    std::unique_ptr<WlrInjector> injector(new WlrInjector(std::move(*layout)));
    if (auto status = injector->connect(target); !status) return std::move(status).take_error();
    return std::unique_ptr<InputInjector>(std::move(injector));
}

}  // namespace

Result<std::unique_ptr<InputInjector>> open_wlr_injector(const WlrInputTarget& target) {
    return WlrInjector::open(target);
}

}  // namespace veilcast
