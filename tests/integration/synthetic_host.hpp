// A host for integration tests: the real store, control state, socket, Endpoint and receive
// loop, with a frame source of synthetic encoded frames in place of capture and encoder.
// Frames are deterministic (synthetic_frame) so receivers can check every byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/bytes.hpp"
#include "net/control.hpp"
#include "net/endpoint.hpp"

namespace veilcast::test {

// Frame `number`: its size (3000..~22000 bytes, several fragments) and bytes.
Bytes synthetic_frame(std::uint32_t number);

class SyntheticHost {
public:
    struct Options {
        SocketAddress bind = SocketAddress{IpAddress::v4(127, 0, 0, 1), 0};
        bool open_pairing = false;
        unsigned fps = 60;
    };
    // Uses VEILCAST_DATA_DIR as it is set; pairing questions are accepted at once.
    static Result<std::unique_ptr<SyntheticHost>> start(const Options& options);
    ~SyntheticHost();

    std::uint16_t port() const { return port_; }
    Endpoint& endpoint() { return *endpoint_; }
    ControlState& control() { return *control_; }
    std::uint32_t frames_sent() const { return frames_sent_.load(); }
    std::uint32_t key_frames_sent() const { return key_frames_sent_.load(); }
    void stop();

private:
    SyntheticHost() = default;
    void frame_loop(unsigned fps);

    std::shared_ptr<ControlState> control_;
    std::shared_ptr<Endpoint> endpoint_;
    std::uint16_t port_ = 0;
    std::thread rx_;
    std::thread frames_;
    std::atomic<bool> stop_frames_{false};
    std::atomic<std::uint32_t> frames_sent_{0};
    std::atomic<std::uint32_t> key_frames_sent_{0};
};

}  // namespace veilcast::test
