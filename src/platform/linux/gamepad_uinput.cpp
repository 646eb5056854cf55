/*
 * Feeds pad reports to a virtual controller made through uinput and sends the rumble that games
 * play on it back through a callback. The first connected report creates the device; later ones
 * are compared with the last report written, and the differences go out as one batch. A rumble
 * thread started with the device reads the same descriptor, so unplug has to stop and join it
 * before it destroys and closes the device. A failed write unplugs too, and a later report then
 * tries to create the device again once kRetryInterval has passed.
 */
#include "platform/linux/gamepad_uinput.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/platform_error.hpp"
#include "core/threads.hpp"

namespace veilcast {

namespace {

// Counted from the last attempt, whether it worked or not, so that a stream of reports does not
// repeat the set-up at its own rate.
inline constexpr Duration kRetryInterval = std::chrono::seconds(5);
inline constexpr int kRumblePollMs = 20;  // how soon an unplug ends the rumble thread

struct ButtonKey {
    std::uint16_t bit;
    std::uint16_t key;
};
// Serves twice: create_device declares these keys to the kernel and xusb_events reports them. The
// d-pad is missing because it goes out as the two hat axes.
constexpr ButtonKey kButtons[] = {
    {kXusbA, BTN_A},
    {kXusbB, BTN_B},
    {kXusbX, BTN_X},
    {kXusbY, BTN_Y},
    {kXusbLeftShoulder, BTN_TL},
    {kXusbRightShoulder, BTN_TR},
    {kXusbBack, BTN_SELECT},
    {kXusbStart, BTN_START},
    {kXusbGuide, BTN_MODE},
    {kXusbLeftThumb, BTN_THUMBL},
    {kXusbRightThumb, BTN_THUMBR},
};

struct AxisRange {
    std::uint16_t code;
    int minimum;
    int maximum;
    int fuzz;
    int flat;
};
// For the sticks the kernel smooths changes of around 16 units (fuzz) and readers are told of a
// rest zone of 128 (flat); triggers and hats have neither, so single steps get through.
constexpr AxisRange kAxes[] = {
    {ABS_X, -32768, 32767, 16, 128},  {ABS_Y, -32768, 32767, 16, 128}, {ABS_RX, -32768, 32767, 16, 128},
    {ABS_RY, -32768, 32767, 16, 128}, {ABS_Z, 0, 255, 0, 0},           {ABS_RZ, 0, 255, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0},         {ABS_HAT0Y, -1, 1, 0, 0},
};

input_event event_of(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

// The negative side alone gives -1, the positive alone 1; both together cancel to 0, like neither.
int hat(std::uint16_t buttons, std::uint16_t negative, std::uint16_t positive) {
    return ((buttons & positive) != 0 ? 1 : 0) - ((buttons & negative) != 0 ? 1 : 0);
}

// evdev's Y axes grow downwards: the bitwise complement maps 32767 to -32768 and back.
std::int32_t down_axis(std::int16_t up) { return ~static_cast<std::int32_t>(up); }

std::string call_error(const char* what, int result) { return errno_text(what, -result); }

// The "rumble" thread: answers the kernel's effect uploads and erasures, and turns playing
// and stopping a rumble effect into RUMBLE messages (motor speeds 0-255).
class RumbleReader {
public:
    RumbleReader(UinputCalls& calls, int fd, const RumbleSender& send) : calls_(calls), fd_(fd), send_(send) {}

    void run(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            const int ready = calls_.wait_readable(fd_, kRumblePollMs);
            if (ready == -EINTR) continue;
            if (ready < 0) break;
            if (ready == 0) continue;
            input_event event{};
            while (calls_.read_event(fd_, event) > 0) handle(event);
        }
        // A device that goes away in mid-rumble still ends with a message of speed 0; with the
        // motors already at rest this sends nothing.
        set_motors(0, 0);
    }

private:
    struct Motors {
        std::uint8_t large = 0;
        std::uint8_t small = 0;
    };

    void handle(const input_event& event) {
        if (event.type == EV_UINPUT && event.code == UI_FF_UPLOAD) {
            // An upload is a handshake: the event's value is the request's id, BEGIN fetches the
            // effect for that id, and END hands back retval, for which the uploading program's
            // call waits.
            uinput_ff_upload upload{};
            upload.request_id = static_cast<std::uint32_t>(event.value);
            if (calls_.ioctl_pointer(fd_, UI_BEGIN_FF_UPLOAD, &upload) != 0) return;
            if (upload.effect.type == FF_RUMBLE) {
                // Keeps the high byte of the 16-bit magnitudes: 0xFFFF becomes 255, 0x8000 becomes
                // 128, and anything below 0x0100 becomes 0.
                effects_[upload.effect.id] =
                    Motors{static_cast<std::uint8_t>(upload.effect.u.rumble.strong_magnitude >> 8),
                           static_cast<std::uint8_t>(upload.effect.u.rumble.weak_magnitude >> 8)};
                upload.retval = 0;
            } else {
                upload.retval = -EINVAL;
            }
            calls_.ioctl_pointer(fd_, UI_END_FF_UPLOAD, &upload);
            // An upload may change the effect that is playing under the same id; playing it again
            // sends the new speeds at once.
            if (playing_ == upload.effect.id) play(upload.effect.id);
        } else if (event.type == EV_UINPUT && event.code == UI_FF_ERASE) {
            uinput_ff_erase erase{};
            erase.request_id = static_cast<std::uint32_t>(event.value);
            if (calls_.ioctl_pointer(fd_, UI_BEGIN_FF_ERASE, &erase) != 0) return;
            effects_.erase(static_cast<int>(erase.effect_id));
            erase.retval = 0;
            calls_.ioctl_pointer(fd_, UI_END_FF_ERASE, &erase);
            // Without this the motors would run on with no entry left in effects_.
            if (playing_ == static_cast<int>(erase.effect_id)) stop_playing();
        } else if (event.type == EV_FF && event.code != FF_GAIN && event.code != FF_AUTOCENTER) {
            // The event's code is the effect's id and its value a play count, 0 meaning stop. Gain
            // and autocentre share the EV_FF type but carry settings, so the condition above keeps
            // them out.
            if (event.value > 0) {
                play(event.code);
            } else if (playing_ == event.code) {
                // A stop for an effect that another has replaced does not get here, so the newer
                // one plays on.
                stop_playing();
            }
        }
    }

    // One effect plays at a time: a new one replaces the last instead of being mixed with it. An
    // unknown id changes nothing.
    void play(int id) {
        const auto effect = effects_.find(id);
        if (effect == effects_.end()) return;
        playing_ = id;
        set_motors(effect->second.large, effect->second.small);
    }

    void stop_playing() {
        playing_.reset();
        set_motors(0, 0);
    }

    void set_motors(std::uint8_t large, std::uint8_t small) {
        if (large == last_.large && small == last_.small) return;
        last_ = Motors{large, small};
        send_(RumbleMessage{0, large, small});
    }

    UinputCalls& calls_;
    const int fd_;
    const RumbleSender& send_;
    std::map<int, Motors> effects_;
    std::optional<int> playing_;
    Motors last_;
};

class SystemUinputCalls final : public UinputCalls {
public:
    int open_device() override {
        // Read and write, because events go out and rumble requests come in on the same
        // descriptor; non-blocking, so that draining the queue ends in EAGAIN instead of a wait.
        const int fd = ::open(kUinputPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    int ioctl_value(int fd, unsigned long request, int value) override {
        return ::ioctl(fd, request, value) >= 0 ? 0 : -errno;
    }
    int ioctl_pointer(int fd, unsigned long request, void* argument) override {
        return ::ioctl(fd, request, argument) >= 0 ? 0 : -errno;
    }
    long write_events(int fd, const input_event* events, std::size_t count) override {
        const ssize_t written = ::write(fd, events, count * sizeof(input_event));
        return written >= 0 ? static_cast<long>(written) : -errno;
    }
    long read_event(int fd, input_event& event) override {
        const ssize_t got = ::read(fd, &event, sizeof(event));
        if (got == static_cast<ssize_t>(sizeof(event))) return got;
        return got < 0 && errno != EAGAIN ? -errno : 0;
    }
    int wait_readable(int fd, int timeout_ms) override {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready < 0) return -errno;
        // Checked before readiness is reported: a hung-up descriptor polls as ready at once, and
        // without this the rumble loop would spin.
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -EIO;
        return ready;
    }
    void close_device(int fd) override { ::close(fd); }
};

// Said once per process: there is no uinput device to create controllers with.
std::atomic<bool> g_uinput_open_failure_logged{false};

}  // namespace

std::shared_ptr<UinputCalls> system_uinput_calls() { return std::make_shared<SystemUinputCalls>(); }

// Equal reports give an empty list. Going straight from left to right on the d-pad is one event,
// from -1 to 1, with no stop at 0.
std::vector<input_event> xusb_events(const XusbReport& before, const XusbReport& after) {
    std::vector<input_event> events;
    for (const ButtonKey& button : kButtons) {
        const bool was = (before.buttons & button.bit) != 0;
        const bool is = (after.buttons & button.bit) != 0;
        if (was != is) events.push_back(event_of(EV_KEY, button.key, is ? 1 : 0));
    }
    const auto axis = [&](std::uint16_t code, std::int32_t old_value, std::int32_t new_value) {
        if (old_value != new_value) events.push_back(event_of(EV_ABS, code, new_value));
    };
    axis(ABS_HAT0X, hat(before.buttons, kXusbDpadLeft, kXusbDpadRight),
         hat(after.buttons, kXusbDpadLeft, kXusbDpadRight));
    axis(ABS_HAT0Y, hat(before.buttons, kXusbDpadUp, kXusbDpadDown), hat(after.buttons, kXusbDpadUp, kXusbDpadDown));
    axis(ABS_Z, before.left_trigger, after.left_trigger);
    axis(ABS_RZ, before.right_trigger, after.right_trigger);
    axis(ABS_X, before.thumb_lx, after.thumb_lx);
    axis(ABS_Y, down_axis(before.thumb_ly), down_axis(after.thumb_ly));
    axis(ABS_RX, before.thumb_rx, after.thumb_rx);
    axis(ABS_RY, down_axis(before.thumb_ry), down_axis(after.thumb_ry));
    return events;
}

UinputGamepads::UinputGamepads(std::shared_ptr<UinputCalls> calls, std::shared_ptr<std::atomic<bool>> driver_missing,
                               RumbleSender send_rumble, std::atomic<bool>& open_failure_logged)
    : calls_(std::move(calls)),
      driver_missing_(std::move(driver_missing)),
      send_rumble_(std::move(send_rumble)),
      open_failure_logged_(open_failure_logged) {}

// Also joins the rumble thread; destroying a std::thread that is still joinable would end the
// process.
UinputGamepads::~UinputGamepads() { unplug(0); }

void UinputGamepads::on_gamepad(const GamepadMessage& message) {
    set_pad(message.index, (message.flags & kGamepadConnected) != 0, parse_xusb_report(message.report), Clock::now());
}

void UinputGamepads::set_pad(std::uint8_t pad, bool connected, const XusbReport& report, Instant now) {
    if (pad != 0) return;
    if (!connected) {
        unplug(0);
        return;
    }
    if (fd_ < 0 && !create_device(now)) return;
    if (report == last_) return;
    std::vector<input_event> events = xusb_events(last_, report);
    events.push_back(event_of(EV_SYN, SYN_REPORT, 0));
    const long written = calls_->write_events(fd_, events.data(), events.size());
    // After a partial batch last_ would no longer describe the device and later differences would
    // be wrong, so the device is dropped and the next one starts from neutral.
    if (written != static_cast<long>(events.size() * sizeof(input_event))) {
        log_line("gamepad: " +
                 (written < 0 ? call_error("write", static_cast<int>(written)) : std::string("write: short write")));
        unplug(0);
        return;
    }
    last_ = report;
}

bool UinputGamepads::create_device(Instant now) {
    if (last_attempt_ && now - *last_attempt_ <= kRetryInterval) return false;
    last_attempt_ = now;

    const int fd = calls_->open_device();
    if (fd < 0) {
        driver_missing_->store(true);
        // The flag is shared by the whole process, so exchange lets one message through even with
        // several UinputGamepads.
        if (!open_failure_logged_.exchange(true)) {
            log_line(format("gamepad: {}; gamepad states are dropped", call_error("cannot open /dev/uinput", fd)));
        }
        return false;
    }
    std::string failure;
    // Keeps the first failure and ignores later ones. The call passed as an argument has already
    // run when step looks at its result, so calls that must not follow a failure are guarded
    // outside it.
    const auto step = [&](const char* what, int result) {
        if (result != 0 && failure.empty()) failure = call_error(what, result);
        return failure.empty();
    };
    // Event types, keys and axes have to be declared before UI_DEV_CREATE; the kernel drops events
    // of undeclared codes.
    step("UI_SET_EVBIT", calls_->ioctl_value(fd, UI_SET_EVBIT, EV_KEY));
    step("UI_SET_EVBIT", calls_->ioctl_value(fd, UI_SET_EVBIT, EV_ABS));
    step("UI_SET_EVBIT", calls_->ioctl_value(fd, UI_SET_EVBIT, EV_FF));
    for (const ButtonKey& button : kButtons) {
        if (!step("UI_SET_KEYBIT", calls_->ioctl_value(fd, UI_SET_KEYBIT, button.key))) break;
    }
    for (const AxisRange& axis : kAxes) {
        if (!step("UI_SET_ABSBIT", calls_->ioctl_value(fd, UI_SET_ABSBIT, axis.code))) break;
    }
    step("UI_SET_FFBIT", calls_->ioctl_value(fd, UI_SET_FFBIT, FF_RUMBLE));
    for (const AxisRange& axis : kAxes) {
        if (!failure.empty()) break;
        uinput_abs_setup setup{};
        setup.code = axis.code;
        setup.absinfo.minimum = axis.minimum;
        setup.absinfo.maximum = axis.maximum;
        setup.absinfo.fuzz = axis.fuzz;
        setup.absinfo.flat = axis.flat;
        step("UI_ABS_SETUP", calls_->ioctl_pointer(fd, UI_ABS_SETUP, &setup));
    }
    if (failure.empty()) {
        uinput_setup setup{};
        setup.id.bustype = BUS_USB;
        setup.id.vendor = 0x045E;
        setup.id.product = 0x028E;
        setup.id.version = 0x0110;
        std::snprintf(setup.name, sizeof(setup.name), "%s", kUinputDeviceName);
        setup.ff_effects_max = 16;
        step("UI_DEV_SETUP", calls_->ioctl_pointer(fd, UI_DEV_SETUP, &setup));
    }
    if (failure.empty()) step("UI_DEV_CREATE", calls_->ioctl_value(fd, UI_DEV_CREATE, 0));
    if (!failure.empty()) {
        calls_->close_device(fd);
        // Logged on the first failure and again only after a success has cleared the flag, so the
        // retries stay quiet.
        if (!driver_missing_->exchange(true)) log_line("gamepad: cannot create a virtual controller: " + failure);
        return false;
    }
    driver_missing_->store(false);
    fd_ = fd;
    // A new device starts at neutral, so the first report sends just what differs from an
    // untouched pad.
    last_ = XusbReport{};
    stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread owns copies of the calls, the sender and the stop flag, because RumbleReader
        // itself holds references. The descriptor is borrowed: unplug keeps it open until the
        // join.
        rumble_ = std::thread([calls = calls_, fd, stop = stop_, send = send_rumble_]() {
            set_current_thread_name("rumble");
            RumbleReader(*calls, fd, send).run(*stop);
        });
    } catch (const std::system_error& error) {
        // The controller stays plugged; rumble_ is then not joinable, which unplug checks.
        log_line(format("gamepad: no rumble for this controller: {}", error.what()));
    }
    log_line("gamepad 1 plugged (virtual Xbox 360 controller through uinput)");
    return true;
}

void UinputGamepads::unplug(std::uint8_t pad) {
    if (pad != 0 || fd_ < 0) return;
    // The thread must be done before the descriptor is closed, as its number could go to another
    // open. The join lasts about one poll at most when the device is idle, and the thread sends
    // its closing zero speeds before it returns.
    stop_->store(true);
    if (rumble_.joinable()) rumble_.join();
    calls_->ioctl_value(fd_, UI_DEV_DESTROY, 0);
    calls_->close_device(fd_);
    fd_ = -1;
    log_line(format("gamepad {} unplugged", pad + 1));
}

bool driver_installed() { return ::access(kUinputPath, R_OK | W_OK) == 0; }

std::unique_ptr<VirtualGamepads> make_virtual_gamepads(RumbleSender send_rumble,
                                                       std::shared_ptr<std::atomic<bool>> driver_missing) {
    return std::make_unique<UinputGamepads>(system_uinput_calls(), std::move(driver_missing), std::move(send_rumble),
                                            g_uinput_open_failure_logged);
}

}  // namespace veilcast
