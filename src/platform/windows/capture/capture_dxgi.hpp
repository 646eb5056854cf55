// The desktop capture over DXGI desktop duplication: a Direct3D 11 device on the monitor's own
// adapter, the desktop image copied (or drawn upright when the monitor is rotated) into the top
// level of a capture texture with a full mip chain, and the composition into the target texture
// that the encoder reads: the scale pass when the stream size differs from the desktop size,
// then the pointer. Only the pointer shape crosses to the CPU. Only the session thread uses it.
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "platform/windows/capture/duplication_source.hpp"
#include "platform/windows/capture/pointer_renderer.hpp"
#include "platform/windows/capture/rotate.hpp"
#include "platform/windows/capture/scale.hpp"
#include "video/capture.hpp"

namespace veilcast {

// The format the capture composes.
inline constexpr FrameFormat kDxgiFrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra};

// The capture's device on an adapter: BGRA and video support, feature level 11_1 or 11_0, set
// multithread-protected (the encoder uses it too) when the device offers that.
Result<Microsoft::WRL::ComPtr<ID3D11Device>> create_capture_device(IDXGIAdapter1* adapter);

using DuplicationSourceFactory =
    std::function<std::unique_ptr<DuplicationSource>(Microsoft::WRL::ComPtr<IDXGIOutput1> output)>;

// open_capture with the duplications of `make_source` (the output's own DuplicateOutput in the
// program).
Result<std::unique_ptr<DesktopCapture>> open_dxgi_capture(std::size_t index,
                                                          const DuplicationSourceFactory& make_source);

class DxgiCapture final : public DesktopCapture {
public:
    // The capture of `monitor` on `device`, duplicated by `source`: the first duplication, both
    // textures at the desktop size and the pointer renderer.
    static Result<std::unique_ptr<DxgiCapture>> create(MonitorInfo monitor, Microsoft::WRL::ComPtr<ID3D11Device> device,
                                                       std::unique_ptr<DuplicationSource> source);

    const MonitorInfo& monitor() const override { return monitor_; }
    std::uint32_t desktop_width() const override { return desktop_width_; }
    std::uint32_t desktop_height() const override { return desktop_height_; }
    std::uint32_t stream_width() const override { return stream_width_; }
    std::uint32_t stream_height() const override { return stream_height_; }

    Result<CaptureOutcome> acquire_frame(std::uint32_t timeout_ms) override;
    Status set_stream_size(std::uint32_t width, std::uint32_t height) override;
    Status compose_frame() override;

    const PointerState& pointer() const override { return pointer_; }
    std::optional<std::uint32_t> monitor_dpi() const override;
    Result<FrameTarget> frame_target(FrameFormat format) override;
    ID3D11Device* d3d11_device() const override { return device_.Get(); }

    // For tests of the passes: the rotation of the duplication, the capture texture, and
    // whether a scale pass is present.
    std::uint32_t rotation() const { return rotation_; }
    ID3D11Texture2D* capture_texture() const { return capture_texture_.Get(); }
    bool scales() const { return scale_ != nullptr; }

private:
    struct Target;
    enum class Reopened { Recreated, NotAvailable, ModeChanged };

    DxgiCapture() = default;
    Reopened reopen_duplication();
    Result<CaptureOutcome> acquire_without_duplication();
    void read_pointer_shape(IDXGIOutputDuplication& duplication, std::uint32_t size);
    Status take_image(IDXGIResource* resource);
    bool same_mode(const DXGI_OUTDUPL_DESC& desc) const;

    MonitorInfo monitor_;
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
    std::unique_ptr<DuplicationSource> source_;
    Microsoft::WRL::ComPtr<IDXGIOutputDuplication> duplication_;  // absent from its loss until re-created
    bool mode_changed_ = false;                                   // the mode or rotation changed: a restart for good
    std::uint32_t desktop_width_ = 0;
    std::uint32_t desktop_height_ = 0;
    std::uint32_t rotation_ = DXGI_MODE_ROTATION_IDENTITY;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> capture_texture_;
    std::shared_ptr<const Target> target_;  // the target texture, shared with the frame targets
    std::uint32_t stream_width_ = 0;
    std::uint32_t stream_height_ = 0;
    PointerState pointer_;
    bool shape_changed_ = false;
    std::unique_ptr<RotatePass> rotate_;
    std::unique_ptr<PointerRenderer> pointer_renderer_;
    std::unique_ptr<ScalePass> scale_;
};

}  // namespace veilcast
