/*
 * Drives a separate drawing program over its pipes, one text line per request. The constructor
 * copies the program to where the session's user can run it, starts it and reads its output until
 * the first size report. Drawing calls format a request and block in command() until "ok" or an
 * "error" line comes; size reports met on the way update the stored width and height.
 * wait_for_size() needs a started process, so check ok() first.
 */
#include "support/wayland_painter_control.hpp"

#include <cstdio>
#include <sstream>

namespace veilcast::test {

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(5);

std::string hex(std::uint32_t rgb) {
    char text[8];
    // The mask keeps the text to six digits and a terminator, which fits the buffer: 0xFF00FF80
    // loses its top byte and gives "00ff80".
    std::snprintf(text, sizeof text, "%06x", rgb & 0xFFFFFFu);
    return text;
}

}  // namespace

WaylandPainter::WaylandPainter(WaylandSession& session) {
    const std::string program = session.reachable_copy(wayland_painter_program());
    if (!program.empty()) process_ = session.start("painter", program, {});
    if (!process_) {
        error_ = "cannot start the painter " + wayland_painter_program();
        return;
    }
    // Zero for both accepts the first size reported, as the size is not known yet.
    if (!wait_for_size(0, 0, kAnswerLimit)) error_ = "the painter drew no window: " + session.log("painter");
}

bool WaylandPainter::wait_for_size(std::int32_t w, std::int32_t h, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Worked out anew for each line, so sizes that do not match cannot stretch the wait past
        // the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = process_->read_line(left);
        if (!line) return false;
        std::istringstream in(*line);
        std::string word;
        std::int32_t got_w = 0, got_h = 0;
        if (in >> word >> got_w >> got_h && word == "size") {
            width_ = got_w;
            height_ = got_h;
            if ((w == 0 && h == 0) || (got_w == w && got_h == h)) return true;
        }
    }
}

bool WaylandPainter::command(const std::string& line) {
    if (!process_ || !process_->send_line(line)) return false;
    for (;;) {
        auto answer = process_->read_line(kAnswerLimit);
        if (!answer) return false;
        if (*answer == "ok") return true;
        if (answer->rfind("error", 0) == 0) return false;
        // A size line between: the window was resized meanwhile.
        std::istringstream in(*answer);
        std::string word;
        if (in >> word >> width_ >> height_ && word == "size") continue;
    }
}

bool WaylandPainter::fill(std::uint32_t rgb) { return command("fill " + hex(rgb)); }

bool WaylandPainter::rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) {
    return command("rect " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                   std::to_string(h) + " " + hex(rgb));
}

bool WaylandPainter::animate(const std::string& mode) { return command("animate " + mode); }

std::string wayland_painter_program() {
#ifdef VEILCAST_WAYLAND_PAINTER
    return VEILCAST_WAYLAND_PAINTER;
#else
    return {};
#endif
}

}  // namespace veilcast::test
