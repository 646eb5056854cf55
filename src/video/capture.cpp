/*
 * Reduces a capture wait to whether the picture may have changed, passing platform errors on and
 * making a restart an error too.
 */
#include "video/capture.hpp"

namespace veilcast {

Result<bool> acquire_change(DesktopCapture& capture, std::uint32_t timeout_ms) {
    auto outcome = capture.acquire_frame(timeout_ms);
    if (!outcome) return std::move(outcome).take_error();
    if (*outcome == CaptureOutcome::RestartRequired) return make_error(std::string(kDesktopModeChangedText));
    return *outcome == CaptureOutcome::Changed;
}

}  // namespace veilcast
