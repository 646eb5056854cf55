// The X11 capture reads the pointer's shape and position from the server on its own (XFIXES),
// so the snapshot need not move the pointer; and the composed picture lives in memory.
#include "video/snapshot.hpp"

namespace veilcast {

std::optional<ScreenPoint> read_pointer_position() { return std::nullopt; }

void move_pointer(ScreenPoint) {}

Result<BgraImage> read_composed_picture(const EncoderInput& input) {
    if (input.picture == nullptr) return make_error("the capture has no composed picture");
    return bgra_from_picture(*input.picture);
}

}  // namespace veilcast
