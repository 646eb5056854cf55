// A fake virtual gamepad bus behind the manager's device I/O seam. It checks every request the
// way the driver reads it (known code, input size equal to the size field and to the code's
// layout, output only for notifications), keeps the plugged serials, holds notification
// requests pending until a test completes one with motor values or they are cancelled, can
// refuse each step, and can leave requests unanswered: waited for with a limit they end timed
// out, as the platform's wait does; waited for without one they are a fault (a wait that would
// never end).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "peripherals/gamepad_bus.hpp"

namespace veilcast::test {

struct BusRequest {
    std::uint32_t code = 0;
    Bytes input;
    std::optional<Duration> limit;  // how long the sender would wait; none: without a limit
};

class FakeGamepadBus : public std::enable_shared_from_this<FakeGamepadBus> {
public:
    static std::shared_ptr<FakeGamepadBus> create() { return std::shared_ptr<FakeGamepadBus>(new FakeGamepadBus); }

    // A driver bound to this bus, for the manager.
    std::unique_ptr<BusDriver> driver();

    // ---- What the test sets (under lock through these setters, any time) ----
    void set_present(bool present);
    void fail_open(std::optional<BusOpenError> error);
    void refuse_version(std::optional<std::string> text);
    void refuse_submit(std::optional<std::string> text);
    void fail_channels(std::optional<std::string> text);
    // Serials that other programs hold: plug-in requests for them are refused.
    void occupy_serials(std::set<std::uint32_t> serials);
    // Requests with these codes get no answer from the driver.
    void leave_unanswered(std::set<std::uint32_t> codes);

    // Aborts the pending notification requests, as CancelIoEx on the handle does.
    void cancel_pending();
    // Completes one notification request (now, or the next one sent) with these motors.
    void complete_rumble(std::uint8_t large, std::uint8_t small);

    // ---- What the test reads ----
    static constexpr const char* kPath = "\\\\?\\root#system#0001#{96e42b22-f5e9-42f8-b043-ed0f932f014f}";
    int find_calls() const;
    int open_calls() const;
    int devices_alive() const;  // opened devices not yet released
    // Every request but the notifications, in order.
    std::vector<BusRequest> requests() const;
    std::vector<std::uint32_t> request_codes() const;
    // Notification requests sent so far, and those pending now.
    int notifications_sent() const;
    int notifications_pending() const;
    std::set<std::uint32_t> plugged_serials() const;
    // Descriptions of malformed requests (empty when every request was well-formed).
    std::vector<std::string> faults() const;

    class Device;
    class Channel;

    // The driver's side of finding and opening.
    std::optional<std::string> find();
    Result<std::unique_ptr<BusDevice>, BusOpenError> open(const std::string& path);

private:
    FakeGamepadBus() = default;

    BusStatus control(std::uint32_t code, ByteView input, MutableByteView output,
                      std::optional<Duration> limit = std::nullopt);
    bool check_layout(std::uint32_t code, ByteView input, MutableByteView output);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool present_ = true;
    std::optional<BusOpenError> open_failure_;
    std::optional<std::string> version_refusal_;
    std::optional<std::string> submit_refusal_;
    std::optional<std::string> channel_failure_;
    std::set<std::uint32_t> occupied_;
    std::set<std::uint32_t> unanswered_;
    std::set<std::uint32_t> plugged_;
    std::deque<std::pair<std::uint8_t, std::uint8_t>> completions_;
    std::uint64_t cancel_generation_ = 0;
    int find_calls_ = 0;
    int open_calls_ = 0;
    int devices_alive_ = 0;
    int notifications_sent_ = 0;
    int notifications_pending_ = 0;
    std::vector<BusRequest> requests_;
    std::vector<std::string> faults_;
};

}  // namespace veilcast::test
