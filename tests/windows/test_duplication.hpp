// A desktop duplication played on a real Direct3D 11 device, for the tests of the DXGI capture
// (Wine cannot duplicate an output). A TestDesktop is what the monitor shows and what goes
// wrong; its duplications are IDXGIOutputDuplication objects that hand out real textures with
// the desktop's content, pointer updates and shapes, time-outs, lost access and mode changes,
// and behave as DXGI does where the capture could get it wrong (one frame held at a time).
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "platform/windows/capture/duplication_source.hpp"

namespace veilcast::test {

struct TestDesktop {
    // The mode as the duplication describes it; the image is in the mode's orientation (the
    // scan-out, before the monitor's rotation), rows of mode_width B G R A pixels.
    UINT mode_width = 0;
    UINT mode_height = 0;
    DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
    std::vector<std::uint8_t> image;

    // What the next frame carries. A new duplication starts with the whole desktop.
    bool image_pending = true;
    UINT accumulated_frames = 1;  // 0 with image_pending: a present time without frames
    bool pointer_pending = false;
    POINT pointer_position{};
    bool pointer_visible = false;
    bool shape_pending = false;
    Bytes shape;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape_info{};

    // Faults: results forced on the next AcquireNextFrame calls, duplications that fail,
    // a failing shape read, and a new texture for every frame.
    std::deque<HRESULT> acquire_results;
    int failing_duplications = 0;
    bool fail_shape_reads = false;
    bool new_texture_each_frame = false;

    // A duplication made before the last loss of access answers DXGI_ERROR_ACCESS_LOST.
    unsigned generation = 0;

    // What the capture did.
    int duplicate_calls = 0;
    int acquire_calls = 0;
    int frames_handed_out = 0;
    int frames_released = 0;
    int acquires_while_held = 0;
    int timed_out_waits = 0;

    // A desktop of this mode, filled with one colour (0xRRGGBB).
    void reset(UINT width, UINT height, DXGI_MODE_ROTATION rotation_value, std::uint32_t rgb);
    // Fills a rectangle of the scan-out image and marks a new image.
    void paint(UINT x, UINT y, UINT w, UINT h, std::uint32_t rgb);
    void set_pixel(UINT x, UINT y, std::uint32_t bgra);
    void move_pointer(LONG x, LONG y, bool visible);
    void set_shape(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info, Bytes bytes);
    void lose_access() { ++generation; }
    // A new mode: access is lost, and the next duplications describe the new mode.
    void change_mode(UINT width, UINT height, DXGI_MODE_ROTATION rotation_value);
};

// The DuplicationSource over a TestDesktop that the test keeps and drives.
class TestDuplicationSource final : public DuplicationSource {
public:
    explicit TestDuplicationSource(std::shared_ptr<TestDesktop> desktop) : desktop_(std::move(desktop)) {}
    HRESULT duplicate(ID3D11Device* device, Microsoft::WRL::ComPtr<IDXGIOutputDuplication>& duplication) override;

private:
    std::shared_ptr<TestDesktop> desktop_;
};

}  // namespace veilcast::test
