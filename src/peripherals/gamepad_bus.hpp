// The virtual gamepad bus as the manager sees it: the driver's request codes and input
// layouts (built with explicit little-endian writes), and the narrow device I/O seam the
// manager talks through. The Windows backend (platform/windows/gamepad_bus.cpp) sends each
// request as a buffered device I/O control with an OVERLAPPED event; tests use a fake bus.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "peripherals/gamepad.hpp"

namespace veilcast {

// Request codes of the bus driver (buffered device I/O controls).
inline constexpr std::uint32_t kIoctlCheckVersion = 0x2AA00C;
inline constexpr std::uint32_t kIoctlPluginTarget = 0x2AA004;
inline constexpr std::uint32_t kIoctlUnplugTarget = 0x2AA008;
inline constexpr std::uint32_t kIoctlWaitDeviceReady = 0x2AA010;
inline constexpr std::uint32_t kIoctlXusbSubmitReport = 0x2AA808;
inline constexpr std::uint32_t kIoctlXusbRequestNotification = 0x2AE804;

inline constexpr std::uint32_t kBusInterfaceVersion = 1;
inline constexpr std::uint32_t kTargetXbox360Wired = 0;
inline constexpr std::uint16_t kXbox360VendorId = 0x045E;
inline constexpr std::uint16_t kXbox360ProductId = 0x028E;
inline constexpr std::uint32_t kFirstSerial = 1;
inline constexpr std::uint32_t kLastSerial = 16;

// Each request's input starts with its own size (u32), then its fields.
std::array<std::uint8_t, 8> check_version_request();
std::array<std::uint8_t, 16> plugin_request(std::uint32_t serial);
std::array<std::uint8_t, 8> unplug_request(std::uint32_t serial);
std::array<std::uint8_t, 8> wait_ready_request(std::uint32_t serial);
std::array<std::uint8_t, 20> submit_report_request(std::uint32_t serial, const XusbReport& report);
// Input and output of the notification: serial, large motor, small motor, LED, one padding byte.
std::array<std::uint8_t, 12> notification_request(std::uint32_t serial);

struct Rumble {
    std::uint8_t large_motor = 0;
    std::uint8_t small_motor = 0;
    bool operator==(const Rumble&) const = default;
};
// The motors of a completed notification (bytes 8 and 9).
Rumble notification_rumble(const std::array<std::uint8_t, 12>& completed);

// A refused or failed request: the system's text, whether it was aborted (cancelled), and
// whether it did not complete within its limit (it was then cancelled).
struct BusError {
    std::string message;
    bool aborted = false;
    bool timed_out = false;
};

// How long a request of the receive thread may take (the bus's requests but the rumble
// notifications): a driver that does not answer must not hold up the headset's input.
inline constexpr Duration kBusRequestLimit = std::chrono::milliseconds(250);
using BusStatus = Result<void, BusError>;

// One event on the bus handle: its requests run one at a time and are waited for.
class BusChannel {
public:
    virtual ~BusChannel() = default;
    // Sends one request and waits for its completion, without a limit (a cancel ends the
    // wait). `output` may be empty.
    virtual BusStatus control(std::uint32_t code, ByteView input, MutableByteView output) = 0;
};

// The opened bus device: its handle with the shared event, plus further events for threads
// that wait on requests of their own (the rumble notifications).
class BusDevice : public BusChannel {
public:
    // The same, waited for at most `limit`: a request still pending then is cancelled, and its
    // error says so (`timed_out`, "no answer within {} ms").
    virtual BusStatus control_within(std::uint32_t code, ByteView input, MutableByteView output, Duration limit) = 0;
    // A channel with its own auto-reset event on the same handle; the system's text when the
    // event cannot be created.
    virtual Result<std::unique_ptr<BusChannel>> open_channel() = 0;
    // Aborts every pending request of this process on the handle (their waits end aborted).
    virtual void cancel_pending() = 0;
};

// Why the device could not be opened: which step, and the system's text.
struct BusOpenError {
    enum class Step { OpenFile, Event } step = Step::OpenFile;
    std::string system_text;
};

// Finding and opening the bus.
class BusDriver {
public:
    virtual ~BusDriver() = default;
    // The device path of the first present bus interface, or nothing.
    virtual std::optional<std::string> find_bus() = 0;
    virtual Result<std::unique_ptr<BusDevice>, BusOpenError> open_bus(const std::string& path) = 0;
};

}  // namespace veilcast
