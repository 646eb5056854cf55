#include "fakes/fake_gamepad_bus.hpp"

#include <chrono>

#include "core/format.hpp"

namespace veilcast::test {

namespace {

// Input size of each request the driver knows; output size 12 for the notification only.
std::optional<std::size_t> input_size_of(std::uint32_t code) {
    switch (code) {
        case kIoctlCheckVersion: return 8;
        case kIoctlPluginTarget: return 16;
        case kIoctlUnplugTarget: return 8;
        case kIoctlWaitDeviceReady: return 8;
        case kIoctlXusbSubmitReport: return 20;
        case kIoctlXusbRequestNotification: return 12;
        default: return std::nullopt;
    }
}

}  // namespace

// Shares ownership of the bus, so the bus outlives a channel that another thread may still be
// blocked in.
class FakeGamepadBus::Channel : public BusChannel {
public:
    explicit Channel(std::shared_ptr<FakeGamepadBus> bus) : bus_(std::move(bus)) {}
    BusStatus control(std::uint32_t code, ByteView input, MutableByteView output) override {
        return bus_->control(code, input, output);
    }

protected:
    std::shared_ptr<FakeGamepadBus> bus_;
};

class FakeGamepadBus::Device : public BusDevice {
public:
    explicit Device(std::shared_ptr<FakeGamepadBus> bus) : bus_(std::move(bus)) {}
    ~Device() override {
        std::lock_guard<std::mutex> lock(bus_->mutex_);
        --bus_->devices_alive_;
    }
    BusStatus control(std::uint32_t code, ByteView input, MutableByteView output) override {
        return bus_->control(code, input, output);
    }
    BusStatus control_within(std::uint32_t code, ByteView input, MutableByteView output, Duration limit) override {
        return bus_->control(code, input, output, limit);
    }
    Result<std::unique_ptr<BusChannel>> open_channel() override {
        std::lock_guard<std::mutex> lock(bus_->mutex_);
        if (bus_->channel_failure_) return make_error(*bus_->channel_failure_);
        return std::unique_ptr<BusChannel>(std::make_unique<Channel>(bus_));
    }
    void cancel_pending() override { bus_->cancel_pending(); }

private:
    std::shared_ptr<FakeGamepadBus> bus_;
};

namespace {

class FakeDriver : public BusDriver {
public:
    explicit FakeDriver(std::shared_ptr<FakeGamepadBus> bus) : bus_(std::move(bus)) {}
    std::optional<std::string> find_bus() override { return bus_->find(); }
    Result<std::unique_ptr<BusDevice>, BusOpenError> open_bus(const std::string& path) override {
        return bus_->open(path);
    }

private:
    std::shared_ptr<FakeGamepadBus> bus_;
};

}  // namespace

// shared_from_this needs the bus to be owned by a shared_ptr already; otherwise it throws.
std::unique_ptr<BusDriver> FakeGamepadBus::driver() { return std::make_unique<FakeDriver>(shared_from_this()); }

std::optional<std::string> FakeGamepadBus::find() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++find_calls_;
    if (!present_) return std::nullopt;
    return std::string(kPath);
}

Result<std::unique_ptr<BusDevice>, BusOpenError> FakeGamepadBus::open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++open_calls_;
    // A wrong path is only noted as a fault; the open goes on and can succeed.
    if (path != kPath) faults_.push_back("opened an unknown path " + path);
    if (open_failure_) return *open_failure_;
    ++devices_alive_;
    return std::unique_ptr<BusDevice>(std::make_unique<Device>(shared_from_this()));
}

// Call with mutex_ held, since it writes faults_.
bool FakeGamepadBus::check_layout(std::uint32_t code, ByteView input, MutableByteView output) {
    const auto expected = input_size_of(code);
    if (!expected) {
        faults_.push_back(format("unknown request code 0x{:X}", code));
        return false;
    }
    // The length is compared first, so the size field is read only from input of the right length.
    // A submit must be 20 bytes long and also say 20 in its first field.
    if (input.size() != *expected || load_u32le(input.data()) != *expected) {
        faults_.push_back(format("request 0x{:X}: {} input bytes, size field {}", code, input.size(),
                                 input.size() >= 4 ? load_u32le(input.data()) : 0));
        return false;
    }
    const std::size_t output_size = code == kIoctlXusbRequestNotification ? 12 : 0;
    if (output.size() != output_size) {
        faults_.push_back(format("request 0x{:X}: {} output bytes", code, output.size()));
        return false;
    }
    return true;
}

BusStatus FakeGamepadBus::control(std::uint32_t code, ByteView input, MutableByteView output,
                                  std::optional<Duration> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!check_layout(code, input, output)) return BusError{"The parameter is incorrect.", false};
    const std::uint32_t serial = load_u32le(input.data() + 4);
    if (code != kIoctlXusbRequestNotification) {
        requests_.push_back(BusRequest{code, Bytes(input.begin(), input.end()), limit});
    }
    if (unanswered_.count(code) != 0) {
        if (!limit) {
            faults_.push_back(format("request 0x{:X} waited for without a limit", code));
            return BusError{"never answered", false};
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
        return BusError{format("no answer within {} ms", ms), false, true};
    }

    switch (code) {
        case kIoctlCheckVersion:
            if (serial != kBusInterfaceVersion) faults_.push_back(format("version {}", serial));
            if (version_refusal_) return BusError{*version_refusal_, false};
            return {};
        case kIoctlPluginTarget:
            if (occupied_.count(serial) != 0 || plugged_.count(serial) != 0) return BusError{"Already exists.", false};
            plugged_.insert(serial);
            return {};
        case kIoctlUnplugTarget:
            if (plugged_.erase(serial) == 0) return BusError{"No such device.", false};
            return {};
        case kIoctlWaitDeviceReady:
            return plugged_.count(serial) != 0 ? BusStatus{} : BusStatus{BusError{"No such device.", false}};
        case kIoctlXusbSubmitReport:
            if (plugged_.count(serial) == 0) return BusError{"No such device.", false};
            if (submit_refusal_) return BusError{*submit_refusal_, false};
            return {};
        default: break;
    }
    // A notification: pending until a completion or a cancel issued after it was sent.
    if (plugged_.count(serial) == 0) return BusError{"No such device.", false};
    ++notifications_sent_;
    ++notifications_pending_;
    changed_.notify_all();
    const std::uint64_t generation = cancel_generation_;
    changed_.wait(lock, [&] { return !completions_.empty() || cancel_generation_ != generation; });
    --notifications_pending_;
    if (cancel_generation_ != generation) return BusError{"The I/O operation has been aborted.", true};
    const auto [large, small] = completions_.front();
    completions_.pop_front();
    output[8] = large;
    output[9] = small;
    return {};
}

// Raising the generation ends all notifications waiting now, while later ones wait as usual.
void FakeGamepadBus::cancel_pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancel_generation_;
    changed_.notify_all();
}

// Each completion serves one notification, in the order queued. All waiters wake, and those that
// find the queue empty again go back to waiting.
void FakeGamepadBus::complete_rumble(std::uint8_t large, std::uint8_t small) {
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.emplace_back(large, small);
    changed_.notify_all();
}

void FakeGamepadBus::set_present(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
}
void FakeGamepadBus::fail_open(std::optional<BusOpenError> error) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_failure_ = std::move(error);
}
void FakeGamepadBus::refuse_version(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_refusal_ = std::move(text);
}
void FakeGamepadBus::refuse_submit(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    submit_refusal_ = std::move(text);
}
void FakeGamepadBus::fail_channels(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_failure_ = std::move(text);
}
void FakeGamepadBus::occupy_serials(std::set<std::uint32_t> serials) {
    std::lock_guard<std::mutex> lock(mutex_);
    occupied_ = std::move(serials);
}
void FakeGamepadBus::leave_unanswered(std::set<std::uint32_t> codes) {
    std::lock_guard<std::mutex> lock(mutex_);
    unanswered_ = std::move(codes);
}

int FakeGamepadBus::find_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return find_calls_;
}
int FakeGamepadBus::open_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_calls_;
}
int FakeGamepadBus::devices_alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_alive_;
}
// Returns a copy made under the lock, so the test can walk it while other threads keep sending.
std::vector<BusRequest> FakeGamepadBus::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
std::vector<std::uint32_t> FakeGamepadBus::request_codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> codes;
    for (const BusRequest& request : requests_) codes.push_back(request.code);
    return codes;
}
int FakeGamepadBus::notifications_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_sent_;
}
int FakeGamepadBus::notifications_pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_pending_;
}
std::set<std::uint32_t> FakeGamepadBus::plugged_serials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}
std::vector<std::string> FakeGamepadBus::faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

}  // namespace veilcast::test
