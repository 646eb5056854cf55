/*
 * Finds the monitors attached to the desktop, opens a duplication of one of them and turns its
 * updates into pictures for an encoder. The path of a frame has two halves: acquire_frame puts the
 * desktop image into capture_texture_ and the pointer's place and shape into pointer_, then
 * compose_frame builds the picture in target_ from both, and frame_target hands that texture out.
 * set_stream_size replaces the target and the passes that write to it, so a frame target taken
 * earlier still refers to the previous texture. Once a mode change has been seen, acquire_frame
 * answers RestartRequired from then on.
 */
#include "platform/windows/capture/capture_dxgi.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "platform/windows/unique_module.hpp"
#include "platform/windows/win32_error.hpp"

namespace veilcast {

using Microsoft::WRL::ComPtr;

// The composed picture and the device it lives on: a frame target holds it, so that a texture
// an encoder registered outlives a resize (the new size gets a new texture).
struct DxgiCapture::Target {
    // Held beside the texture, so that a frame target keeps both alive even when the capture
    // itself is gone.
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11Texture2D> texture;
};

namespace {

// A failed re-creation returns at once instead of waiting for the caller's timeout, so without
// this pause a loop around acquire_frame would spin while the output is held.
constexpr auto kReopenPause = std::chrono::milliseconds(100);

// A side of the composed picture at the desktop's size: an odd count loses its last pixel.
std::uint32_t cropped_side(std::uint32_t side) { return side >= 2 ? side & ~1u : side; }

// A fixed UTF-16 array up to its first zero unit (or its end).
template <std::size_t N>
std::string fixed_text(const WCHAR (&units)[N]) {
    // The bound N comes first in the test: a name that fills the array without a terminator stops
    // there, and no unit past the end is read.
    std::size_t length = 0;
    while (length < N && units[length] != 0) ++length;
    // WCHAR and char16_t are both 16 bits wide on Windows, so the cast changes the type only.
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(units), length));
}

// Joins what the adapter and the output each know. The rectangle is in desktop coordinates, so a
// monitor left of the primary one has negative values, and the handle is kept as an integer that
// monitor_dpi casts back.
MonitorInfo monitor_info(const DXGI_ADAPTER_DESC1& adapter, const DXGI_OUTPUT_DESC& output) {
    MonitorInfo info;
    info.name = fixed_text(output.DeviceName);
    info.adapter = fixed_text(adapter.Description);
    info.rect = DesktopRect{output.DesktopCoordinates.left, output.DesktopCoordinates.top,
                            output.DesktopCoordinates.right, output.DesktopCoordinates.bottom};
    info.monitor_handle = reinterpret_cast<std::uintptr_t>(output.Monitor);
    info.vendor = adapter.VendorId;
    return info;
}

// Walks the attached outputs over all adapters in order; `visit` returns true to stop there.
using OutputVisitor = std::function<bool(const ComPtr<IDXGIAdapter1>&, const ComPtr<IDXGIOutput>&, MonitorInfo)>;

// Success means only that the walk ended without an error, whether `visit` stopped it or the
// outputs ran out. A caller looking for one output has to record the hit itself, as
// open_dxgi_capture does. A description that cannot be read ends the whole walk with an error.
Status for_each_attached_output(const OutputVisitor& visit) {
    ComPtr<IDXGIFactory1> factory;
    if (const HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory)); FAILED(hr)) {
        return make_error(hresult_text("CreateDXGIFactory1", hr));
    }
    for (UINT a = 0;; ++a) {
        ComPtr<IDXGIAdapter1> adapter;
        // There is no count to ask for: the first index past the last adapter fails, and that is
        // the normal end of the walk. The output loop ends in the same way and moves on to the
        // next adapter.
        if (FAILED(factory->EnumAdapters1(a, &adapter))) return {};
        DXGI_ADAPTER_DESC1 adapter_desc{};
        if (const HRESULT hr = adapter->GetDesc1(&adapter_desc); FAILED(hr)) {
            return make_error(hresult_text("IDXGIAdapter1::GetDesc1", hr));
        }
        for (UINT o = 0;; ++o) {
            ComPtr<IDXGIOutput> output;
            if (FAILED(adapter->EnumOutputs(o, &output))) break;
            DXGI_OUTPUT_DESC output_desc{};
            if (const HRESULT hr = output->GetDesc(&output_desc); FAILED(hr)) {
                return make_error(hresult_text("IDXGIOutput::GetDesc", hr));
            }
            // Skipped before `visit` sees it, so a detached output takes up no monitor index.
            if (!output_desc.AttachedToDesktop) continue;
            if (visit(adapter, output, monitor_info(adapter_desc, output_desc))) return {};
        }
    }
}

// Makes a BGRA texture that shaders can read and passes can draw into; `what` names it in the
// error text. With `mip_chain` it gets every level down to 1x1, otherwise a single one.
Result<ComPtr<ID3D11Texture2D>> create_texture(ID3D11Device* device, std::uint32_t width, std::uint32_t height,
                                               bool mip_chain, const char* what) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    // Zero asks Direct3D for the full chain: a 1920x1080 texture gets 11 levels, from 1920 wide
    // down to 1.
    desc.MipLevels = mip_chain ? 0 : 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_DEFAULT;
    // Both uses are needed for the mip flag below as well: Direct3D accepts GENERATE_MIPS only on
    // a texture bound as shader resource and render target.
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = mip_chain ? D3D11_RESOURCE_MISC_GENERATE_MIPS : 0;
    ComPtr<ID3D11Texture2D> texture;
    if (const HRESULT hr = device->CreateTexture2D(&desc, nullptr, &texture); FAILED(hr)) {
        return make_error(hresult_text(format("CreateTexture2D ({})", what), hr));
    }
    return texture;
}

// Unspecified counts as not rotated, so that create and same_mode compare the same value for an
// upright monitor whichever of the two the duplication reports.
std::uint32_t effective_rotation(UINT rotation) {
    return rotation == DXGI_MODE_ROTATION_UNSPECIFIED ? std::uint32_t{DXGI_MODE_ROTATION_IDENTITY} : rotation;
}

// A quarter turn either way swaps width and height; a half turn keeps them.
bool turned(std::uint32_t rotation) {
    return rotation == DXGI_MODE_ROTATION_ROTATE90 || rotation == DXGI_MODE_ROTATION_ROTATE270;
}

}  // namespace

// The position of a monitor in this list is the index that open_dxgi_capture expects, since both
// count the same walk. That holds only while the attached outputs stay as they were between the
// two calls.
Result<std::vector<MonitorInfo>> list_monitors() {
    std::vector<MonitorInfo> monitors;
    auto listed = for_each_attached_output([&](const auto&, const auto&, MonitorInfo info) {
        monitors.push_back(std::move(info));
        return false;
    });
    if (!listed) return std::move(listed).take_error();
    return monitors;
}

Result<ComPtr<ID3D11Device>> create_capture_device(IDXGIAdapter1* adapter) {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    ComPtr<ID3D11Device> device;
    // With an explicit adapter the driver type has to be UNKNOWN; D3D11CreateDevice rejects a
    // hardware type beside an adapter.
    const HRESULT hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                         D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                                         2, D3D11_SDK_VERSION, &device, nullptr, nullptr);
    if (FAILED(hr)) return make_error(hresult_text("D3D11CreateDevice", hr));
    // The encoder uses the device from the same thread, but its runtime may not.
    ComPtr<ID3D10Multithread> multithread;
    if (SUCCEEDED(device.As(&multithread))) multithread->SetMultithreadProtected(TRUE);
    return device;
}

Result<std::unique_ptr<DesktopCapture>> open_dxgi_capture(std::size_t index,
                                                          const DuplicationSourceFactory& make_source) {
    ComPtr<IDXGIAdapter1> adapter;
    ComPtr<IDXGIOutput> output;
    MonitorInfo monitor;
    std::size_t seen = 0;
    auto found = for_each_attached_output([&](const auto& a, const auto& o, MonitorInfo info) {
        // Counts the attached outputs across adapters: with two on the first adapter and one on
        // the second, index 2 is the output of the second adapter.
        if (seen++ != index) return false;
        adapter = a;
        output = o;
        monitor = std::move(info);
        return true;
    });
    if (!found) return std::move(found).take_error();
    // The walk succeeds for an index past the last monitor too; the output left null is what tells
    // that case.
    if (!output) return make_error(hresult_text("monitor index not found", DXGI_ERROR_NOT_FOUND));

    // The device has to be on the adapter that owns the output, because DuplicateOutput does not
    // work with a device of another adapter.
    auto device = create_capture_device(adapter.Get());
    if (!device) return std::move(device).take_error();
    ComPtr<IDXGIOutput1> output1;
    if (const HRESULT hr = output.As(&output1); FAILED(hr)) {
        return make_error(hresult_text("IDXGIOutput1", hr));
    }
    auto capture = DxgiCapture::create(std::move(monitor), std::move(*device), make_source(std::move(output1)));
    if (!capture) return std::move(capture).take_error();
    return std::unique_ptr<DesktopCapture>(std::move(*capture));
}

Result<std::unique_ptr<DesktopCapture>> open_capture(std::size_t index) {
    return open_dxgi_capture(index, output_duplication_source);
}

// The steps build on each other: the rectangle gives the desktop size, the first duplication gives
// the rotation, and set_stream_size comes last because it needs the device, the desktop size and
// the capture texture. An error on the way drops the unfinished capture with all it holds.
Result<std::unique_ptr<DxgiCapture>> DxgiCapture::create(MonitorInfo monitor, ComPtr<ID3D11Device> device,
                                                         std::unique_ptr<DuplicationSource> source) {
    std::unique_ptr<DxgiCapture> capture(new DxgiCapture());
    capture->monitor_ = std::move(monitor);
    capture->device_ = std::move(device);
    capture->device_->GetImmediateContext(&capture->context_);
    capture->source_ = std::move(source);
    const DesktopRect& rect = capture->monitor_.rect;
    // Checked before the subtraction below, where an empty or reversed rectangle would give a zero
    // side or a huge unsigned one.
    if (rect.right <= rect.left || rect.bottom <= rect.top) {
        return make_error(format("the monitor {} has an empty desktop", capture->monitor_.name));
    }
    // The right and bottom edges are exclusive: left -1920 and right 0 give a width of 1920.
    capture->desktop_width_ = static_cast<std::uint32_t>(rect.right - rect.left);
    capture->desktop_height_ = static_cast<std::uint32_t>(rect.bottom - rect.top);

    if (const HRESULT hr = capture->source_->duplicate(capture->device_.Get(), capture->duplication_); FAILED(hr)) {
        return make_error(hresult_text("DuplicateOutput", hr));
    }
    DXGI_OUTDUPL_DESC desc{};
    capture->duplication_->GetDesc(&desc);
    // Fixed for the life of the capture: same_mode holds each later duplication against it.
    capture->rotation_ = effective_rotation(desc.Rotation);

    auto capture_texture = create_texture(capture->device_.Get(), capture->desktop_width_, capture->desktop_height_,
                                          true, "capture texture");
    if (!capture_texture) return std::move(capture_texture).take_error();
    capture->capture_texture_ = std::move(*capture_texture);
    // The stream starts at the desktop's size, an odd last column or row cropped.
    if (auto sized =
            capture->set_stream_size(cropped_side(capture->desktop_width_), cropped_side(capture->desktop_height_));
        !sized) {
        return std::move(sized).take_error();
    }
    return capture;
}

// Tells whether a new duplication still fits the textures and the rotation chosen in create. The
// mode has the size of the unturned panel: a desktop of 1080x1920 turned by 90 degrees matches a
// mode of 1920x1080, so the sides are compared crosswise.
bool DxgiCapture::same_mode(const DXGI_OUTDUPL_DESC& desc) const {
    const std::uint32_t rotation = effective_rotation(desc.Rotation);
    const bool size_matches = turned(rotation)
                                  ? desc.ModeDesc.Height == desktop_width_ && desc.ModeDesc.Width == desktop_height_
                                  : desc.ModeDesc.Width == desktop_width_ && desc.ModeDesc.Height == desktop_height_;
    return size_matches && rotation == rotation_;
}

// Replaces duplication_ only when the new one has the same mode; in the other two cases the member
// is left as it was, which is empty on the way here from acquire_frame.
DxgiCapture::Reopened DxgiCapture::reopen_duplication() {
    ComPtr<IDXGIOutputDuplication> fresh;
    if (FAILED(source_->duplicate(device_.Get(), fresh)) || !fresh) {
        // The secure desktop or a mode switch holds the output: try again on the next acquire.
        std::this_thread::sleep_for(kReopenPause);
        return Reopened::NotAvailable;
    }
    DXGI_OUTDUPL_DESC desc{};
    fresh->GetDesc(&desc);
    // The new duplication is dropped here, since its images would not fit the capture texture.
    if (!same_mode(desc)) return Reopened::ModeChanged;
    duplication_ = std::move(fresh);
    return Reopened::Recreated;
}

// Turns the loss of the duplication into an outcome instead of an error: the caller sees a
// repeated picture, nothing new, or the need to open a new capture.
Result<CaptureOutcome> DxgiCapture::acquire_without_duplication() {
    switch (reopen_duplication()) {
        case Reopened::Recreated: return CaptureOutcome::Changed;  // the last picture goes out again
        case Reopened::NotAvailable: return CaptureOutcome::Unchanged;
        case Reopened::ModeChanged: break;
    }
    // Remembered, so that later calls to acquire_frame answer at once and do not try the output
    // again.
    mode_changed_ = true;
    return CaptureOutcome::RestartRequired;
}

// Has to run between AcquireNextFrame and ReleaseFrame, as the shape belongs to the frame that is
// held. `size` is the buffer size that the frame reports.
void DxgiCapture::read_pointer_shape(IDXGIOutputDuplication& duplication, std::uint32_t size) {
    // Read beside the current shape, so that a failed read leaves the last shape whole.
    Bytes shape(size, 0);
    UINT required = 0;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO info{};
    if (FAILED(duplication.GetFramePointerShape(size, shape.data(), &required, &info))) return;
    pointer_.shape = std::move(shape);
    pointer_.shape_info =
        PointerShapeInfo{info.Type, info.Width, info.Height, info.Pitch, info.HotSpot.x, info.HotSpot.y};
    // set_stream_size takes a serial other than 0 as the sign that a shape has been read.
    pointer_.shape_serial = next_shape_serial(pointer_.shape_serial);
    shape_changed_ = true;
}

// Brings the desktop image upright into the top level of the capture texture. It has to finish
// before the frame is released, because the image belongs to the duplication.
Status DxgiCapture::take_image(IDXGIResource* resource) {
    ComPtr<ID3D11Texture2D> desktop;
    if (const HRESULT hr = resource->QueryInterface(IID_PPV_ARGS(&desktop)); FAILED(hr)) {
        return make_error(hresult_text("desktop image (ID3D11Texture2D)", hr));
    }
    if (rotation_ == DXGI_MODE_ROTATION_IDENTITY) {
        // Copies the top level alone; a copy of the whole resource would need the same number of
        // mip levels on both sides.
        context_->CopySubresourceRegion(capture_texture_.Get(), 0, 0, 0, 0, desktop.Get(), 0, nullptr);
        return {};
    }
    // The pass is built at the first rotated image and kept while it fits the capture texture. If
    // building it fails, rotate_ stays empty and the next image tries again.
    if (!rotate_ || !rotate_->built_for(capture_texture_.Get())) {
        rotate_.reset();
        auto pass = RotatePass::create(device_.Get(), capture_texture_.Get(), rotation_);
        if (!pass) return std::move(pass).take_error();
        rotate_ = std::move(*pass);
    }
    return rotate_->draw(context_.Get(), desktop.Get());
}

// Takes at most one update from the duplication. Changed means that compose_frame has something
// new to show; a timeout or a pointer update that is not drawn gives Unchanged.
Result<CaptureOutcome> DxgiCapture::acquire_frame(std::uint32_t timeout_ms) {
    if (mode_changed_) return CaptureOutcome::RestartRequired;
    if (!duplication_) return acquire_without_duplication();

    const ComPtr<IDXGIOutputDuplication> duplication = duplication_;
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = duplication->AcquireNextFrame(timeout_ms, &info, &resource);
    // A timeout leaves no frame held, so this return needs no ReleaseFrame.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return CaptureOutcome::Unchanged;
    if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL) {
        duplication_.Reset();
        return acquire_without_duplication();
    }
    if (FAILED(hr)) return make_error(hresult_text("AcquireNextFrame", hr));

    // A zero time means that the pointer fields of this frame carry nothing new, so the last
    // position and visibility stay.
    const bool pointer_update = info.LastMouseUpdateTime.QuadPart != 0;
    if (pointer_update) {
        pointer_.x = info.PointerPosition.Position.x;
        pointer_.y = info.PointerPosition.Position.y;
        pointer_.visible = info.PointerPosition.Visible != FALSE;
        if (info.PointerShapeBufferSize != 0) read_pointer_shape(*duplication.Get(), info.PointerShapeBufferSize);
    }
    // A frame may carry a pointer update alone; its present time is then zero and the desktop
    // image is not copied again.
    const bool new_image = info.LastPresentTime.QuadPart != 0 && info.AccumulatedFrames != 0 && resource;
    Status taken;
    if (new_image) taken = take_image(resource.Get());
    resource.Reset();
    (void)duplication->ReleaseFrame();  // a failure here changes nothing for this frame
    // An error from take_image waits until the frame has been released: a frame still held would
    // make the next AcquireNextFrame fail.
    if (!taken) return std::move(taken).take_error();
    if (new_image) return CaptureOutcome::Changed;
    // A pointer the headset draws itself needs no new picture.
    return pointer_update && draw_pointer_ ? CaptureOutcome::Changed : CaptureOutcome::Unchanged;
}

// Builds the new texture and passes in locals first and stores them only when all of them exist,
// so a failure leaves the previous stream size working.
Status DxgiCapture::set_stream_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return make_error(format("stream size {}x{} is empty", width, height));
    auto texture = create_texture(device_.Get(), width, height, false, "target texture");
    if (!texture) return std::move(texture).take_error();
    // The desktop's own size, or that size without an odd last column or row (4:2:0 encoders
    // take even sides only), is a copy of the top-left part, in which the pointer keeps its
    // desktop pixels; any other size is scaled.
    const bool copied = width == cropped_side(desktop_width_) && height == cropped_side(desktop_height_);
    // The renderer is told which area the target shows: the cropped size for a copy, so one
    // desktop pixel stays one target pixel, and the full desktop for a scaled picture, so the
    // pointer shrinks or grows with it.
    auto renderer = copied ? PointerRenderer::create(device_.Get(), texture->Get(), width, height)
                           : PointerRenderer::create(device_.Get(), texture->Get(), desktop_width_, desktop_height_);
    if (!renderer) return std::move(renderer).take_error();
    std::unique_ptr<ScalePass> scale;
    if (!copied) {
        auto pass = ScalePass::create(device_.Get(), capture_texture_.Get(), texture->Get());
        if (!pass) return std::move(pass).take_error();
        scale = std::move(*pass);
    }
    // The new renderer starts without images: the current shape is drawn again once converted.
    shape_changed_ = shape_changed_ || pointer_.shape_serial != 0;
    pointer_renderer_ = std::move(*renderer);
    scale_ = std::move(scale);
    // A new object instead of a change to the old one: frame targets already handed out keep the
    // previous texture through their own share.
    target_ = std::make_shared<const Target>(Target{device_, std::move(*texture)});
    stream_width_ = width;
    stream_height_ = height;
    return {};
}

// Rebuilds the whole picture from capture_texture_ on every call, which also removes the pointer
// drawn last time. The pointer goes on last and never into the capture texture.
Status DxgiCapture::compose_frame() {
    ID3D11Texture2D* target = target_->texture.Get();
    if (scale_) {
        scale_->draw(context_.Get());
    } else {
        // The box is left, top, front, right, bottom, back with exclusive ends, so a 2D texture
        // needs a back of 1; with 0 the box would be empty and nothing copied.
        const D3D11_BOX part{0, 0, 0, stream_width_, stream_height_, 1};
        context_->CopySubresourceRegion(target, 0, 0, 0, 0, capture_texture_.Get(), 0, &part);
    }
    if (!draw_pointer_) return {};
    // Converted and uploaded once per shape, not per frame, and before the visibility test, so
    // that a hidden pointer has its image ready when it shows again.
    if (shape_changed_) {
        shape_changed_ = false;
        if (auto made = pointer_renderer_->set_image(convert_pointer_shape(pointer_.shape, pointer_.shape_info));
            !made) {
            return made;
        }
    }
    if (!pointer_.visible) return {};
    return pointer_renderer_->draw(context_.Get(), pointer_.x, pointer_.y);
}

// The texture and device pointers inside are plain ones; the share of target_ passed along is what
// keeps them valid after a later set_stream_size.
Result<FrameTarget> DxgiCapture::frame_target(FrameFormat format) {
    if (format != kDxgiFrameFormat) {
        return make_error("the DXGI capture composes B G R A Direct3D 11 textures only");
    }
    return FrameTarget(
        TextureTarget{device_.Get(), target_->texture.Get(), format.format, stream_width_, stream_height_}, target_);
}

// Gives no value when the library, the function or the call itself is not available, so the caller
// needs a default of its own. The function pointer is used only while `shcore` is in scope.
std::optional<std::uint32_t> DxgiCapture::monitor_dpi() const {
    // GetDpiForMonitor (shcore, Windows 8.1) is looked up, so that the program starts without it.
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
    const UniqueModule shcore = load_system_library(L"shcore.dll");
    if (!shcore) return std::nullopt;
    const auto get_dpi =
        reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void*>(GetProcAddress(shcore.get(), "GetDpiForMonitor")));
    UINT x = 0;
    UINT y = 0;
    const bool read = get_dpi != nullptr &&
                      SUCCEEDED(get_dpi(reinterpret_cast<HMONITOR>(monitor_.monitor_handle), kEffectiveDpi, &x, &y));
    // Only the horizontal value is returned; zero is treated as no answer.
    if (!read || x == 0) return std::nullopt;
    return x;
}

}  // namespace veilcast
