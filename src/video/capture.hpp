// The monitors of the PC and the capture of one of them, with its composition into the picture
// the encoder reads. Backends: DXGI desktop duplication with Direct3D 11 passes (Windows),
// X11 through xcb with CPU composition (Linux). Only the session thread uses a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "video/cursor.hpp"
#include "video/picture.hpp"

namespace veilcast {

struct DesktopRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const DesktopRect&) const = default;
};

struct MonitorInfo {
    std::string name;     // display device name: the monitor's identity in the settings
    std::string adapter;  // description of the adapter driving it
    DesktopRect rect;     // in virtual-desktop pixels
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

// What an encoder reads: the composed picture. Windows fills the Direct3D fields (device and
// target texture); Linux the CPU picture, whose address stays valid for the capture's life (its
// size changes only with set_stream_size, after which the session opens a new encoder).
struct EncoderInput {
    void* d3d11_device = nullptr;
    void* d3d11_texture = nullptr;
    const Picture* picture = nullptr;
};

class DesktopCapture {
public:
    virtual ~DesktopCapture() = default;

    virtual const MonitorInfo& monitor() const = 0;
    virtual std::uint32_t desktop_width() const = 0;
    virtual std::uint32_t desktop_height() const = 0;
    virtual std::uint32_t stream_width() const = 0;
    virtual std::uint32_t stream_height() const = 0;

    // Waits up to `timeout_ms` for a desktop update. True when the picture to encode may differ
    // from the last one ("desktop resolution changed, restart required" when the mode changed).
    virtual Result<bool> acquire_frame(std::uint32_t timeout_ms) = 0;
    virtual Status set_stream_size(std::uint32_t width, std::uint32_t height) = 0;
    // Scales the last desktop image into the picture and draws the pointer when asked to.
    virtual Status compose_frame() = 0;

    virtual const PointerState& pointer() const = 0;
    bool draw_pointer() const { return draw_pointer_; }
    void set_draw_pointer(bool draw) { draw_pointer_ = draw; }

    // The monitor's effective DPI when the platform reports one.
    virtual std::optional<std::uint32_t> monitor_dpi() const = 0;
    virtual EncoderInput encoder_input() const = 0;

protected:
    bool draw_pointer_ = true;
};

// `index` counts the entries of list_monitors in the same order ("monitor index not found").
Result<std::unique_ptr<DesktopCapture>> open_capture(std::size_t index);

}  // namespace veilcast
