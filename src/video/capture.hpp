// The monitors of the PC and the capture of one of them, with its composition into the picture
// the encoder reads. Backends: DXGI desktop duplication with Direct3D 11 passes (Windows),
// X11 through xcb with CPU composition (Linux). Only the session thread uses a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "video/cursor.hpp"
#include "encoder/frame_target.hpp"

namespace veilcast {

struct DesktopRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const DesktopRect&) const = default;
};

struct MonitorInfo {
    std::string name;                   // display device name: the monitor's identity in the settings
    std::string adapter;                // description of the adapter driving it
    DesktopRect rect;                   // in virtual-desktop pixels
    std::uintptr_t monitor_handle = 0;  // HMONITOR on Windows; 0 elsewhere
    std::uint32_t vendor = 0;           // PCI vendor id (0 when unknown)
};

// The attached monitors over all adapters, in enumeration order.
Result<std::vector<MonitorInfo>> list_monitors();

// The pointer as the capture last saw it. Position: top-left corner of the shape, in pixels
// from the monitor's top-left corner.
struct PointerState {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t shape_serial = 0;  // 0 until the first shape; never 0 again after wrapping
    PointerShapeInfo shape_info;
    Bytes shape;  // raw shape bytes as the platform hands them out
};

// What one wait for the desktop found. RestartRequired: the monitor's mode or rotation changed,
// which a running capture cannot follow; the session ends ("desktop resolution changed, restart
// required") and the next one opens a new capture.
enum class CaptureOutcome : std::uint8_t { Unchanged, Changed, RestartRequired };

inline constexpr std::string_view kDesktopModeChangedText = "desktop resolution changed, restart required";

// The time-outs of acquire_frame. Up to kMaxAcquireTimeoutMs it is a streaming wait: the
// backend answers as soon as the desktop changes, with the new image taken. A longer one is an
// idle wait (no headset, or paused; the session uses kIdleAcquireTimeoutMs): the backend may
// sleep the whole time-out and report a change without taking the image; the next streaming
// acquire, or compose_frame if it comes first, then takes the image it owes.
inline constexpr std::uint32_t kMaxAcquireTimeoutMs = 16;
inline constexpr std::uint32_t kIdleAcquireTimeoutMs = 100;

class DesktopCapture {
public:
    virtual ~DesktopCapture() = default;

    virtual const MonitorInfo& monitor() const = 0;
    virtual std::uint32_t desktop_width() const = 0;
    virtual std::uint32_t desktop_height() const = 0;
    virtual std::uint32_t stream_width() const = 0;
    virtual std::uint32_t stream_height() const = 0;

    // Waits up to `timeout_ms` for a desktop update. Changed when the picture to encode may
    // differ from the last one. An error is a failure of the platform, not a mode change.
    virtual Result<CaptureOutcome> acquire_frame(std::uint32_t timeout_ms) = 0;
    // A new picture (and surface) at this size; targets handed out before keep the old one alive.
    virtual Status set_stream_size(std::uint32_t width, std::uint32_t height) = 0;
    // Scales the last desktop image into the picture and draws the pointer when asked to.
    virtual Status compose_frame() = 0;

    virtual const PointerState& pointer() const = 0;
    bool draw_pointer() const { return draw_pointer_; }
    void set_draw_pointer(bool draw) { draw_pointer_ = draw; }

    // The monitor's effective DPI when the platform reports one.
    virtual std::optional<std::uint32_t> monitor_dpi() const = 0;
    // The composed picture in the format an encoder reads; an error when this capture cannot
    // prepare that format (e.g. a texture format on a CPU capture).
    virtual Result<FrameTarget> frame_target(FrameFormat format) = 0;
    // The capture's Direct3D 11 device (for priorities and GPU timing); null without one.
    virtual ID3D11Device* d3d11_device() const = 0;

protected:
    bool draw_pointer_ = true;
};

// For callers that end on a mode change: true for Changed, false for Unchanged, and for
// RestartRequired the error "desktop resolution changed, restart required".
Result<bool> acquire_change(DesktopCapture& capture, std::uint32_t timeout_ms);

// `index` counts the entries of list_monitors in the same order ("monitor index not found").
Result<std::unique_ptr<DesktopCapture>> open_capture(std::size_t index);

}  // namespace veilcast
