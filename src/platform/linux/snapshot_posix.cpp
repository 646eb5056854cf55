// The X11 capture reads the pointer's shape and position from the server on its own (XFIXES),
// so the snapshot need not move the pointer; and the composed picture lives in memory.
#include "video/snapshot.hpp"

#include "platform/linux/compose_cpu.hpp"

namespace veilcast {

std::optional<ScreenPoint> read_pointer_position() { return std::nullopt; }

void move_pointer(ScreenPoint) {}

Result<BgraImage> read_composed_picture(DesktopCapture& capture) {
    auto target = capture.frame_target(kCpuFrameFormat);
    if (!target) return std::move(target).take_error();
    return bgra_from_picture(*target->picture());
}

}  // namespace veilcast
