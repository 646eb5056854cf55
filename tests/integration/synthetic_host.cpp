/*
 * Runs an in-process host whose video is made up of computed bytes. start() builds the control
 * state and the endpoint, then launches two threads: the receive loop, and a frame loop that sends
 * only while a client is connected. Both threads share the endpoint, and stop() ends and joins
 * them.
 */
#include "integration/synthetic_host.hpp"

#include "net/devices.hpp"
#include "net/send_path.hpp"
#include "net/server.hpp"

namespace veilcast::test {

Bytes synthetic_frame(std::uint32_t number) {
    // Sizes run from 3000 to 21999 bytes: frame 0 has 3000, frame 1 has 10919, and frame 3 has
    // 7757 (23757 % 19000 = 4757).
    const std::size_t size = 3000 + (number * 7919u) % 19000u;
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(number * 31u + i * 7u);
    return frame;
}

Result<std::unique_ptr<SyntheticHost>> SyntheticHost::start(const Options& options) {
    auto store = load();
    if (!store) return std::move(store).take_error();
    PairingPrompt accept = [](const std::string&, std::shared_ptr<PairingDecision> decision, std::uint32_t) {
        decision->set(PairingAnswer::Accepted);
    };
    auto socket = UdpSocket::bind(options.bind);
    if (!socket) return std::move(socket).take_error();
    // With port 0 the system picks the port, so the real one is read back from the bound socket.
    auto local = socket->local_address();
    if (!local) return std::move(local).take_error();

    std::unique_ptr<SyntheticHost> host(new SyntheticHost());
    host->port_ = local->port;
    host->control_ = ControlState::create(std::move(store).value(), std::move(accept));
    if (options.open_pairing) host->control_->open_pairing(now());
    host->endpoint_ = std::make_shared<Endpoint>(std::move(socket).value());
    host->endpoint_->set_stream_info(StreamInfo{1280, 720, 1280, 720, 100, options.fps, Codec::H264});
    auto rx = start_receive_loop(host->endpoint_, host->control_, false, PeripheralSinks{});
    if (!rx) return std::move(rx).take_error();
    host->rx_ = std::move(rx).value();
    // The raw pointer stays valid when the unique_ptr is returned, since the object itself doesn't
    // move, and the destructor joins the thread.
    host->frames_ = std::thread([raw = host.get(), fps = options.fps] { raw->frame_loop(fps); });
    return host;
}

void SyntheticHost::frame_loop(unsigned fps) {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = Clock::now();
    std::uint32_t number = 0;
    while (!stop_frames_.load()) {
        // While nobody is connected, the number stands still and a key frame request stays
        // pending.
        if (endpoint_->connected()) {
            // Key frames only on request, as the real session loop does.
            const bool key = endpoint_->key_frame_requested.exchange(false);
            const Bytes frame = synthetic_frame(number);
            send_frame(*endpoint_, number, key, frame);
            frames_sent_.fetch_add(1);
            if (key) key_frames_sent_.fetch_add(1);
            ++number;
        }
        // Advancing a fixed schedule keeps the time spent sending from adding to the period.
        next += period;
        std::this_thread::sleep_until(next);
    }
}

void SyntheticHost::stop() {
    // The joinable checks let the destructor call this again after an explicit stop, or after a
    // start that failed before the threads ran.
    if (frames_.joinable()) {
        stop_frames_ = true;
        frames_.join();
    }
    if (rx_.joinable()) {
        endpoint_->stop = true;
        rx_.join();
    }
}

SyntheticHost::~SyntheticHost() { stop(); }

}  // namespace veilcast::test
