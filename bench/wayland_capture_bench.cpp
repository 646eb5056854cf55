// The host's own work per frame on Wayland, without the encoder: wlroots screencopy (or, with
// "portal", the portal's screen cast over PipeWire) on a
// private headless sway of 1920x1080 at 60 Hz (tests/support/wayland_session), one acquire
// and one composition per copy, while the painter redraws the whole output every frame or
// moves one 64 x 64 square. Prints the process CPU time per frame (the conversion's threads
// included) for both and their ratio (goal: a small change <= 0.2 x a full one).
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "core/error.hpp"
#include "support/wayland_painter_control.hpp"
#include "support/wayland_session.hpp"
#include "video/capture.hpp"

namespace {

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU milliseconds per changed frame over `frames` frames of this animation.
double per_frame_ms(veilcast::DesktopCapture& capture, veilcast::test::WaylandPainter& painter,
                    const std::string& animation, int frames) {
    painter.animate(animation);
    for (int i = 0; i < 30; ++i) {  // settle
        (void)capture.acquire_frame(veilcast::kMaxAcquireTimeoutMs);
        (void)capture.compose_frame();
    }
    int changed = 0;
    const double start = process_cpu_seconds();
    while (changed < frames) {
        auto outcome = capture.acquire_frame(veilcast::kMaxAcquireTimeoutMs);
        if (!outcome) {
            std::fprintf(stderr, "acquire: %s\n", outcome.error().message.c_str());
            return -1;
        }
        if (*outcome != veilcast::CaptureOutcome::Changed) continue;
        if (!capture.compose_frame()) return -1;
        ++changed;
    }
    const double spent = process_cpu_seconds() - start;
    painter.animate("off");
    return spent * 1000 / frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::stoi(argv[1]) : 600;
    // "portal" as the second argument: the session has the desktop's services, and the capture
    // is the portal's screen cast (the first Wayland backend) in place of screencopy.
    const bool portal = argc > 2 && std::string(argv[2]) == "portal";
    veilcast::test::WaylandSession session({.mode = "1920x1080@60Hz", .portal = portal});
    if (!session.ok()) {
        std::fprintf(stderr, "no Wayland session: %s%s\n", session.skip_reason().c_str(), session.error().c_str());
        return 1;
    }
    veilcast::test::WaylandPainter painter(session);
    if (!painter.ok() || !painter.fill(0x204060)) {
        std::fprintf(stderr, "painter: %s\n", painter.error().c_str());
        return 1;
    }
    auto capture = veilcast::open_capture(0);
    if (!capture) {
        std::fprintf(stderr, "capture: %s\n", capture.error().message.c_str());
        return 1;
    }
    const double full = per_frame_ms(**capture, painter, "full", frames);
    const double small = per_frame_ms(**capture, painter, "small", frames);
    std::printf("capture + composition, 1920x1080, %d frames each, on %s\n", frames,
                (*capture)->monitor().adapter.c_str());
    std::printf("full change : %.3f ms CPU/frame\n", full);
    std::printf("small change: %.3f ms CPU/frame\n", small);
    std::printf("small/full  : %.3f (goal <= 0.2: %s)\n", small / full, small / full <= 0.2 ? "met" : "MISSED");
    return 0;
}
