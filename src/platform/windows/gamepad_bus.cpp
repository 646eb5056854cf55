// The virtual gamepad bus on Windows: the first present interface of the bus's device
// interface class found with SetupAPI, the device opened for overlapped I/O with one
// auto-reset event, and every request a buffered DeviceIoControl on that event, waited for
// with GetOverlappedResult, or for a limited time (cancelled at its end).
#include "platform/windows/gamepad_bus.hpp"

#include <windows.h>
#include <initguid.h>
#include <setupapi.h>
#include <winioctl.h>

#include <chrono>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "platform/windows/win32_error.hpp"
#include "peripherals/gamepad_manager.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

// The bus's device interface class, {96E42B22-F5E9-42F8-B043-ED0F932F014F}.
constexpr GUID kBusInterfaceClass = {0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

// The request codes are CTL_CODE(FILE_DEVICE_BUS_EXTENDER, function, METHOD_BUFFERED, access).
constexpr std::uint32_t bus_request(std::uint32_t function, std::uint32_t access) {
    // For example function 0x801 with FILE_WRITE_DATA gives 0x2A0000 | 0x8000 | 0x2004 = 0x2AA004.
    // METHOD_BUFFERED is 0 and only completes the formula.
    return (FILE_DEVICE_BUS_EXTENDER << 16) | (access << 14) | (function << 2) | METHOD_BUFFERED;
}
// The codes are defined elsewhere as plain constants. These assertions stop the build when one of
// them drifts from its function number or access bits.
static_assert(kIoctlPluginTarget == bus_request(0x801, FILE_WRITE_DATA));
static_assert(kIoctlUnplugTarget == bus_request(0x802, FILE_WRITE_DATA));
static_assert(kIoctlCheckVersion == bus_request(0x803, FILE_WRITE_DATA));
static_assert(kIoctlWaitDeviceReady == bus_request(0x804, FILE_WRITE_DATA));
static_assert(kIoctlXusbRequestNotification == bus_request(0xA01, FILE_READ_DATA | FILE_WRITE_DATA));
static_assert(kIoctlXusbSubmitReport == bus_request(0xA02, FILE_WRITE_DATA));

// Lets a unique_ptr<void> own the device list, so that every return of find_bus after a successful
// lookup frees it.
struct DeviceInfoListCloser {
    void operator()(HDEVINFO list) const { SetupDiDestroyDeviceInfoList(list); }
};

// Auto-reset, so a finished wait clears the signal and the next request can use the same event.
// The handle is empty on failure, which the callers test.
UniqueHandle create_auto_reset_event() { return UniqueHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

BusError overlapped_error(DWORD error) {
    return BusError{win32_error_text("DeviceIoControl", error), error == ERROR_OPERATION_ABORTED};
}

}  // namespace

BusStatus finish_within(HANDLE file, OVERLAPPED& overlapped, std::chrono::milliseconds limit) {
    DWORD transferred = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The event may still be set by an earlier request that completed at once: a wake-up
        // counts only when the request itself is done.
        if (GetOverlappedResult(file, &overlapped, &transferred, FALSE)) return {};
        const DWORD error = GetLastError();
        if (error != ERROR_IO_INCOMPLETE) return overlapped_error(error);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const DWORD waited = WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(left.count()));
        if (waited == WAIT_FAILED) return BusError{win32_error_text("WaitForSingleObject", GetLastError())};
    }
    // Still pending: cancelled, and its end waited for (the OVERLAPPED lives on the caller's
    // stack until the system is done with it). One that completed meanwhile counts as done.
    CancelIoEx(file, &overlapped);
    if (GetOverlappedResult(file, &overlapped, &transferred, TRUE)) return {};
    return BusError{format("no answer within {} ms", limit.count()), false, true};
}

namespace {

// One request on `event`, waited for without a time limit (a cancel ends the wait), or for
// `limit` at most.
BusStatus device_control(HANDLE device, HANDLE event, std::uint32_t code, ByteView input, MutableByteView output,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    // DeviceIoControl takes a mutable input buffer.
    std::vector<std::uint8_t> in(input.begin(), input.end());
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD transferred = 0;
    if (!DeviceIoControl(device, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                         output.empty() ? nullptr : output.data(), static_cast<DWORD>(output.size()), &transferred,
                         &overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            return BusError{win32_error_text("DeviceIoControl", error), error == ERROR_OPERATION_ABORTED};
        }
    }
    if (limit) return finish_within(device, overlapped, *limit);
    if (!GetOverlappedResult(device, &overlapped, &transferred, TRUE)) {
        const DWORD error = GetLastError();
        return BusError{win32_error_text("DeviceIoControl", error), error == ERROR_OPERATION_ABORTED};
    }
    return {};
}

// A second way to send requests on the same device handle. It has its own event, so a request that
// blocks here can run beside one on the device's event without either wait taking the other's
// signal. One channel carries one request at a time.
class EventChannel final : public BusChannel {
public:
    EventChannel(HANDLE device, UniqueHandle event) : device_(device), event_(std::move(event)) {}
    BusStatus control(std::uint32_t code, ByteView input, MutableByteView output) override {
        return device_control(device_, event_.get(), code, input, output);
    }

private:
    HANDLE device_;  // owned by the BusDevice, which outlives its channels
    UniqueHandle event_;
};

class WindowsBusDevice final : public BusDevice {
public:
    WindowsBusDevice(UniqueHandle file, UniqueHandle event) : file_(std::move(file)), event_(std::move(event)) {}

    BusStatus control(std::uint32_t code, ByteView input, MutableByteView output) override {
        return device_control(file_.get(), event_.get(), code, input, output);
    }
    BusStatus control_within(std::uint32_t code, ByteView input, MutableByteView output, Duration limit) override {
        return device_control(file_.get(), event_.get(), code, input, output,
                              std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }

    // Only an event is created, the device is not opened again. cancel_pending therefore reaches
    // the requests of the channels too.
    Result<std::unique_ptr<BusChannel>> open_channel() override {
        UniqueHandle event = create_auto_reset_event();
        if (!event) return make_error(win32_error_text("CreateEvent", GetLastError()));
        return std::unique_ptr<BusChannel>(std::make_unique<EventChannel>(file_.get(), std::move(event)));
    }

    // A null OVERLAPPED cancels every request this process has pending on the handle, whichever
    // thread sent it. Requests sent afterwards are not affected, and with nothing pending the call
    // has no effect.
    void cancel_pending() override { CancelIoEx(file_.get(), nullptr); }

private:
    UniqueHandle file_;
    UniqueHandle event_;
};

class WindowsBusDriver final : public BusDriver {
public:
    std::optional<std::string> find_bus() override {
        HDEVINFO list =
            SetupDiGetClassDevsW(&kBusInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        if (list == INVALID_HANDLE_VALUE) return std::nullopt;
        const std::unique_ptr<void, DeviceInfoListCloser> owned(list);

        SP_DEVICE_INTERFACE_DATA interface_data{};
        interface_data.cbSize = sizeof(interface_data);
        if (!SetupDiEnumDeviceInterfaces(list, nullptr, &kBusInterfaceClass, 0, &interface_data)) return std::nullopt;

        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(list, &interface_data, nullptr, 0, &required, nullptr);
        if (required < 5 || required > 4095) return std::nullopt;
        // DWORD elements keep the structure aligned.
        std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(list, &interface_data, detail, required, nullptr, nullptr)) {
            return std::nullopt;
        }
        return narrow(detail->DevicePath);
    }

    Result<std::unique_ptr<BusDevice>, BusOpenError> open_bus(const std::string& path) override {
        UniqueHandle file(CreateFileW(
            widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED, nullptr));
        if (!file) {
            return BusOpenError{BusOpenError::Step::OpenFile, win32_error_text("CreateFileW", GetLastError())};
        }
        UniqueHandle event = create_auto_reset_event();
        if (!event) return BusOpenError{BusOpenError::Step::Event, win32_error_text("CreateEvent", GetLastError())};
        return std::unique_ptr<BusDevice>(std::make_unique<WindowsBusDevice>(std::move(file), std::move(event)));
    }
};

}  // namespace

std::unique_ptr<BusDriver> create_bus_driver() { return std::make_unique<WindowsBusDriver>(); }

// True when a bus interface is present now. The device is not opened, and each call searches anew,
// so a driver installed while the program runs is noticed.
bool driver_installed() { return create_bus_driver()->find_bus().has_value(); }

std::unique_ptr<VirtualGamepads> make_virtual_gamepads(RumbleSender send_rumble,
                                                       std::shared_ptr<std::atomic<bool>> driver_missing) {
    return std::make_unique<GamepadManager>(create_bus_driver(), std::move(driver_missing), std::move(send_rumble));
}

}  // namespace veilcast
