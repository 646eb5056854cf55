/*
 * Keeps one virtual controller in step with the headset's gamepad states. A connected state opens
 * the bus if needed, plugs a pad if needed, then submits the report if it changed; a disconnected
 * state or a failed submit unplugs the pad. Meanwhile a second thread waits on its own channel for
 * vibration and passes changes to the sender. The two sides coordinate through the stop and
 * finished flags, and the thread must be ended and joined before the bus is closed.
 */
#include "peripherals/gamepad_manager.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"

namespace veilcast {

namespace {

// The "rumble" thread's body: one notification request at a time; each completion carries the
// motors the game asked for. A cancelled wait is retried unless the pad is being unplugged.
void run_rumble(BusChannel& channel, std::uint32_t serial, std::uint8_t pad, const std::atomic<bool>& stop,
                const RumbleSender& send) {
    // Starting at zero means a first completion with both motors off sends nothing. Completions
    // (0,0), (200,0), (200,0) produce a single message, for the second one.
    Rumble last{};
    while (!stop.load()) {
        const auto request = notification_request(serial);
        std::array<std::uint8_t, 12> completed = request;
        const BusStatus status = channel.control(kIoctlXusbRequestNotification, request, completed);
        if (!status) {
            // An abort while the pad stays plugged only means the wait was cancelled, so it is
            // issued again. Another failure ends the loop, and the controller then goes on without
            // rumble.
            if (status.error().aborted && !stop.load()) continue;
            break;
        }
        const Rumble now = notification_rumble(completed);
        if (now != last) {
            send(RumbleMessage{pad, now.large_motor, now.small_motor});
            last = now;
        }
    }
    // The headset keeps vibrating until told otherwise.
    if (last != Rumble{}) send(RumbleMessage{pad, 0, 0});
}

}  // namespace

GamepadManager::GamepadManager(std::unique_ptr<BusDriver> driver, std::shared_ptr<std::atomic<bool>> driver_missing,
                               RumbleSender send_rumble)
    : driver_(std::move(driver)), driver_missing_(std::move(driver_missing)), send_rumble_(std::move(send_rumble)) {}

GamepadManager::~GamepadManager() {
    // The pad goes first: ending its rumble thread needs the bus to cancel the pending wait.
    unplug(0);
    bus_.reset();
}

void GamepadManager::on_gamepad(const GamepadMessage& message) {
    set_pad(message.index, (message.flags & kGamepadConnected) != 0, parse_xusb_report(message.report), Clock::now());
}

void GamepadManager::set_pad(std::uint8_t pad, bool connected, const XusbReport& report, Instant now) {
    if (pad != 0) return;
    if (!connected) {
        unplug(0);
        return;
    }
    // The bus must be open before a pad can be plugged, and both steps are skipped once done. If
    // either fails, this state is dropped and a later connected state tries again.
    if (!bus_ && !open_bus(now)) return;
    if (!pad_ && !plug(now)) return;
    // A new pad's last report is the default one, so a first state equal to it is not submitted.
    if (report == pad_->last) return;
    const auto request = submit_report_request(pad_->serial, report);
    if (const BusStatus submitted = bus_->control_within(kIoctlXusbSubmitReport, request, {}, kBusRequestLimit);
        !submitted) {
        // Unplugging comes before the bus is closed, because it still sends a request and cancels
        // the rumble wait through it. With the pad gone, a later connected state plugs a new one
        // and submits to it afresh.
        unplug(0);
        if (submitted.error().timed_out) {
            close_unanswering_bus(submitted.error(), now);
        } else {
            drop_bus();
        }
        return;
    }
    pad_->last = report;
}

// Unlike a plain drop, this restarts the retry interval. If the bus was opened at 0 s and a submit
// is refused at 60 s, the next state may reopen it at once; if that submit times out instead,
// reopening waits until more than 5 s after it.
void GamepadManager::close_unanswering_bus(const BusError& error, Instant now) {
    log_line(format("gamepad: ViGEmBus did not answer a request ({}); closed, tried again in 5 s", error.message));
    drop_bus();
    last_open_attempt_ = now;  // the next opening waits the retry interval
}

bool GamepadManager::open_bus(Instant now) {
    if (last_open_attempt_ && now - *last_open_attempt_ <= kBusRetryInterval) return false;
    // Stamped before the attempt, so failed openings are spaced out as well as successful ones.
    last_open_attempt_ = now;

    std::string failure;
    if (const auto path = driver_->find_bus(); !path) {
        failure = "ViGEmBus driver not installed";
    } else if (auto opened = driver_->open_bus(*path); !opened) {
        const BusOpenError& error = opened.error();
        failure = error.step == BusOpenError::Step::OpenFile
                      ? format("cannot open the ViGEmBus device {}: {}", *path, error.system_text)
                      : std::string("CreateEvent failed");
    } else {
        std::unique_ptr<BusDevice> device = std::move(opened).value();
        const auto request = check_version_request();
        if (const BusStatus checked = device->control_within(kIoctlCheckVersion, request, {}, kBusRequestLimit);
            !checked) {
            failure = format(checked.error().timed_out ? "ViGEmBus did not answer the version check: {}"
                                                       : "ViGEmBus refused the version check: {}",
                             checked.error().message);
        } else {
            // The device is kept only after it passes the version check; otherwise the local
            // pointer closes it at the end of this branch.
            bus_ = std::move(device);
        }
    }
    if (!bus_) {
        // The exchange returns the previous value, so a run of failures logs only its first; the
        // next success clears the flag and lets a later failure be logged again.
        if (!driver_missing_->exchange(true)) log_line("gamepad: headset sends a gamepad but " + failure);
        return false;
    }
    log_line("gamepad: ViGEmBus driver ready");
    driver_missing_->store(false);
    return true;
}

bool GamepadManager::plug(Instant now) {
    std::optional<std::uint32_t> plugged;
    // A refused serial moves on to the next: if 1 and 2 are refused and 3 is accepted, the pad
    // gets serial 3. A time-out stops the search, since 16 waits of 250 ms would hold the caller
    // for 4 s.
    for (std::uint32_t serial = kFirstSerial; serial <= kLastSerial && !plugged; ++serial) {
        const auto request = plugin_request(serial);
        const BusStatus status = bus_->control_within(kIoctlPluginTarget, request, {}, kBusRequestLimit);
        if (status) {
            plugged = serial;
        } else if (status.error().timed_out) {
            close_unanswering_bus(status.error(), now);  // not 16 waits in a row
            return false;
        }
    }
    if (!plugged) {
        log_line("gamepad: could not plug a virtual controller");
        return false;
    }
    const auto ready = wait_ready_request(*plugged);
    (void)bus_->control_within(kIoctlWaitDeviceReady, ready, {}, kBusRequestLimit);

    Pad pad;
    pad.serial = *plugged;
    // The flags are shared pointers because the thread keeps its own copies while the Pad holding
    // them is moved into the member below.
    pad.stop = std::make_shared<std::atomic<bool>>(false);
    pad.finished = std::make_shared<std::atomic<bool>>(false);
    if (auto channel = bus_->open_channel(); !channel) {
        log_line(format("gamepad: no rumble for this controller: {}", channel.error().message));
    } else {
        try {
            // The thread takes ownership of the channel. If it cannot be started, the Pad keeps an
            // unjoinable thread, which unplugging skips.
            pad.rumble = std::thread([channel = std::move(channel).value(), serial = pad.serial, stop = pad.stop,
                                      finished = pad.finished, send = send_rumble_]() {
                set_current_thread_name("rumble");
                run_rumble(*channel, serial, 0, *stop, send);
                finished->store(true);
            });
        } catch (const std::system_error& error) {
            log_line(format("gamepad: no rumble for this controller: {}", error.what()));
        }
    }
    log_line(format("gamepad {} plugged (virtual Xbox 360 controller #{})", 1, pad.serial));
    // The caller makes sure no pad exists here; replacing one whose thread is still joinable would
    // terminate the process.
    pad_.emplace(std::move(pad));
    return true;
}

void GamepadManager::unplug(std::uint8_t pad) {
    if (pad != 0 || !pad_) return;
    // Set before any cancel, so that the aborted wait ends the rumble loop instead of being
    // retried.
    pad_->stop->store(true);
    if (bus_) {
        const auto request = unplug_request(pad_->serial);
        (void)bus_->control_within(kIoctlUnplugTarget, request, {}, kBusRequestLimit);
        // A cancel only reaches requests already pending: repeat it until the thread has seen
        // the stop flag, in case it was between two requests.
        while (pad_->rumble.joinable() && !pad_->finished->load()) {
            bus_->cancel_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (pad_->rumble.joinable()) pad_->rumble.join();
    log_line(format("gamepad {} unplugged", pad + 1));
    pad_.reset();
}

// Leaves the pad alone, so callers must have unplugged it first or not have plugged one yet.
void GamepadManager::drop_bus() { bus_.reset(); }

}  // namespace veilcast
