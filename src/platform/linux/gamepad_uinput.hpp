// The virtual Xbox 360 controller on Linux: a uinput device with the controller's buttons,
// d-pad, triggers and sticks (laid out as the kernel's own Xbox 360 driver reports them), and
// rumble: the force-feedback effects games upload and play, sent back to the headset as
// RUMBLE. The descriptor calls go through UinputCalls so tests run the set-up and the events
// without /dev/uinput.
#pragma once

#include <linux/input.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "peripherals/gamepad.hpp"

namespace veilcast {

// The calls made on the uinput device. Each answers 0 (or a count, or a descriptor) on success
// and -errno on failure.
class UinputCalls {
public:
    virtual ~UinputCalls() = default;
    virtual int open_device() = 0;
    virtual int ioctl_value(int fd, unsigned long request, int value) = 0;
    virtual int ioctl_pointer(int fd, unsigned long request, void* argument) = 0;
    virtual long write_events(int fd, const input_event* events, std::size_t count) = 0;
    // Reads one event; 0 when none is waiting.
    virtual long read_event(int fd, input_event& event) = 0;
    // Waits up to `timeout_ms` for an event to read: > 0 readable, 0 time-out.
    virtual int wait_readable(int fd, int timeout_ms) = 0;
    virtual void close_device(int fd) = 0;
};

std::shared_ptr<UinputCalls> system_uinput_calls();

inline constexpr const char* kUinputPath = "/dev/uinput";
inline constexpr const char* kUinputDeviceName = "Xbox 360 Controller (virtual)";

// The events (type, code, value) that turn the device from `before` into `after`, without the
// closing SYN_REPORT. Sticks keep XInput's signed range; the Y axes point down as in evdev.
std::vector<input_event> xusb_events(const XusbReport& before, const XusbReport& after);

class UinputGamepads final : public VirtualGamepads {
public:
    // `open_failure_logged` is the process's "already said /dev/uinput cannot be opened" cell.
    UinputGamepads(std::shared_ptr<UinputCalls> calls, std::shared_ptr<std::atomic<bool>> driver_missing,
                   RumbleSender send_rumble, std::atomic<bool>& open_failure_logged);
    ~UinputGamepads() override;
    UinputGamepads(const UinputGamepads&) = delete;
    UinputGamepads& operator=(const UinputGamepads&) = delete;

    void set_pad(std::uint8_t pad, bool connected, const XusbReport& report, Instant now);
    void unplug(std::uint8_t pad);

    void on_gamepad(const GamepadMessage& message) override;
    void unplug_all() override { unplug(0); }
    bool plugged() const override { return fd_ >= 0; }

private:
    bool create_device(Instant now);

    std::shared_ptr<UinputCalls> calls_;
    std::shared_ptr<std::atomic<bool>> driver_missing_;
    RumbleSender send_rumble_;
    std::atomic<bool>& open_failure_logged_;
    std::optional<Instant> last_attempt_;
    int fd_ = -1;
    XusbReport last_{};
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread rumble_;
};

}  // namespace veilcast
