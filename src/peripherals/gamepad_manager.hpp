// The virtual-controller manager over the gamepad bus: opens the bus on the first gamepad
// state (then at most every 5 s while it cannot), plugs one virtual Xbox 360 controller for
// pad index 0, submits each changed report, and runs the "rumble" thread that waits for the
// games' vibration requests and sends them back as RUMBLE. Unplugs on a disconnected state,
// at the end of a session and on destruction. Every request it sends (it runs on "rx") is
// waited for at most kBusRequestLimit; a bus that leaves one unanswered is closed and opened
// again after the retry interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "peripherals/gamepad.hpp"
#include "peripherals/gamepad_bus.hpp"

namespace veilcast {

inline constexpr Duration kBusRetryInterval = std::chrono::seconds(5);

class GamepadManager final : public VirtualGamepads {
public:
    GamepadManager(std::unique_ptr<BusDriver> driver, std::shared_ptr<std::atomic<bool>> driver_missing,
                   RumbleSender send_rumble);
    ~GamepadManager() override;  // unplugs and releases the bus
    GamepadManager(const GamepadManager&) = delete;
    GamepadManager& operator=(const GamepadManager&) = delete;

    // One state from the headset at `now`. Pad indexes other than 0 are ignored.
    void set_pad(std::uint8_t pad, bool connected, const XusbReport& report, Instant now);
    // Unplugs the controller of `pad` (the bus stays open).
    void unplug(std::uint8_t pad);

    void on_gamepad(const GamepadMessage& message) override;
    void unplug_all() override { unplug(0); }
    bool plugged() const override { return pad_.has_value(); }

    bool bus_open() const { return bus_ != nullptr; }

private:
    struct Pad {
        std::uint32_t serial = 0;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> finished;  // the rumble thread has left its loop
        std::thread rumble;
        XusbReport last{};
    };

    bool open_bus(Instant now);
    bool plug(Instant now);
    void drop_bus();
    void close_unanswering_bus(const BusError& error, Instant now);

    std::unique_ptr<BusDriver> driver_;
    std::shared_ptr<std::atomic<bool>> driver_missing_;
    RumbleSender send_rumble_;
    std::unique_ptr<BusDevice> bus_;
    std::optional<Instant> last_open_attempt_;
    std::optional<Pad> pad_;
};

}  // namespace veilcast
