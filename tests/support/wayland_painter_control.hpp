// The test client that draws known content on a Wayland test session (wayland_painter.cpp),
// started as the session's user and driven line by line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/wayland_session.hpp"

namespace veilcast::test {

class WaylandPainter {
public:
    // Starts the client and waits until its window is drawn at the size sway gave it.
    explicit WaylandPainter(WaylandSession& session);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    // Each returns once sway presented the frame that holds the drawing (false on a failure).
    bool fill(std::uint32_t rgb);
    bool rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb);
    // "full" (the whole window every frame), "small" (a 64 × 64 square moving), "off".
    bool animate(const std::string& mode);
    // After a mode change: waits until the window is drawn at this size.
    bool wait_for_size(std::int32_t w, std::int32_t h, std::chrono::milliseconds timeout);

private:
    bool command(const std::string& line);

    std::shared_ptr<SessionProcess> process_;
    std::string error_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

// The painter's executable in this build.
std::string wayland_painter_program();

}  // namespace veilcast::test
