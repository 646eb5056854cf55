/*
 * Plays a desktop duplication on a real Direct3D 11 device, driven by a desktop that the test
 * changes. Changes to the shared TestDesktop raise pending flags; the next AcquireNextFrame turns
 * them into a texture, frame information and pointer data, and then clears them.
 * TestDuplicationSource creates the duplications, and each remembers the desktop's generation at
 * its creation, so that a loss of access cuts off the older ones. A frame has to go back through
 * ReleaseFrame before the next is acquired, and a pointer shape can be read only while its frame
 * is held.
 */
#include "windows/test_duplication.hpp"

#include <atomic>
#include <cstring>

namespace veilcast::test {

using Microsoft::WRL::ComPtr;

// Pointer state, forced faults, counters and the generation stay as they are, so existing
// duplications keep their access; change_mode() adds the loss of access.
void TestDesktop::reset(UINT width, UINT height, DXGI_MODE_ROTATION rotation_value, std::uint32_t rgb) {
    mode_width = width;
    mode_height = height;
    rotation = rotation_value;
    // The cast comes first so that the product is computed in std::size_t. The buffer needs its
    // new size before paint() writes into it.
    image.assign(std::size_t{width} * height * 4, 0);
    paint(0, 0, width, height, rgb);
}

// The rectangle is clipped to the mode: x = 1900 with w = 100 on a desktop 1920 wide fills columns
// 1900 to 1919. The alpha byte is set to 0xFF.
void TestDesktop::paint(UINT x, UINT y, UINT w, UINT h, std::uint32_t rgb) {
    for (UINT row = y; row < y + h && row < mode_height; ++row) {
        for (UINT col = x; col < x + w && col < mode_width; ++col) set_pixel(col, row, 0xFF000000u | rgb);
    }
    // Set here as well as in set_pixel(), so that a rectangle clipped to nothing still counts as a
    // new image.
    image_pending = true;
}

// The caller keeps x and y inside the mode, as nothing is clipped here. The lowest byte goes
// first: 0xFF102030 is stored as 30 20 10 FF, which is B G R A.
void TestDesktop::set_pixel(UINT x, UINT y, std::uint32_t bgra) {
    std::uint8_t* p = image.data() + (std::size_t{y} * mode_width + x) * 4;
    p[0] = static_cast<std::uint8_t>(bgra);
    p[1] = static_cast<std::uint8_t>(bgra >> 8);
    p[2] = static_cast<std::uint8_t>(bgra >> 16);
    p[3] = static_cast<std::uint8_t>(bgra >> 24);
    image_pending = true;
}

void TestDesktop::move_pointer(LONG x, LONG y, bool visible) {
    pointer_position = POINT{x, y};
    pointer_visible = visible;
    pointer_pending = true;
}

void TestDesktop::set_shape(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info, Bytes bytes) {
    shape_info = info;
    shape = std::move(bytes);
    shape_pending = true;
    // AcquireNextFrame reports a shape only as part of a pointer update, so a new shape needs this
    // flag as well, even when the pointer has not moved.
    pointer_pending = true;
}

// The desktop turns black in the new mode. Older duplications keep a description and perhaps a
// texture of the old size; the generation check stops them before they could upload an image of
// the new size.
void TestDesktop::change_mode(UINT width, UINT height, DXGI_MODE_ROTATION rotation_value) {
    reset(width, height, rotation_value, 0x000000);
    lose_access();
}

namespace {

class TestDuplication final : public IDXGIOutputDuplication {
public:
    // The generation is read through the member because the parameter has been moved from by then,
    // which relies on desktop_ being declared before generation_. The description is a snapshot,
    // so a later mode change shows only in a new duplication.
    TestDuplication(std::shared_ptr<TestDesktop> desktop, ComPtr<ID3D11Device> device)
        : desktop_(std::move(desktop)), device_(std::move(device)), generation_(desktop_->generation) {
        desc_.ModeDesc.Width = desktop_->mode_width;
        desc_.ModeDesc.Height = desktop_->mode_height;
        desc_.ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc_.ModeDesc.RefreshRate = DXGI_RATIONAL{60, 1};
        desc_.Rotation = desktop_->rotation;
        desc_.DesktopImageInSystemMemory = FALSE;
        desktop_->image_pending = true;  // a new duplication starts with the whole desktop
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIOutputDuplication)) {
            *object = static_cast<IDXGIOutputDuplication*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the member is gone after the delete.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // IDXGIObject: not used by the capture.
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }

    // IDXGIOutputDuplication
    void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override { *desc = desc_; }

    HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info,
                                               IDXGIResource** resource) override {
        TestDesktop& d = *desktop_;
        ++d.acquire_calls;
        *info = DXGI_OUTDUPL_FRAME_INFO{};
        *resource = nullptr;
        // Checked before the generation, so a second acquire with a frame still held is an invalid
        // call even after access was lost.
        if (held_) {
            ++d.acquires_while_held;
            return DXGI_ERROR_INVALID_CALL;
        }
        if (generation_ != d.generation) return DXGI_ERROR_ACCESS_LOST;
        // Each call that gets this far uses up one forced result. S_OK lets the call go on as
        // usual; another value ends it with the pending flags untouched, so the update arrives
        // with a later call.
        if (!d.acquire_results.empty()) {
            const HRESULT forced = d.acquire_results.front();
            d.acquire_results.pop_front();
            if (forced == DXGI_ERROR_WAIT_TIMEOUT) ++d.timed_out_waits;
            if (forced != S_OK) return forced;
        }
        // The wait lasts the whole time-out: a change made during the sleep is seen by the next
        // call.
        if (!d.image_pending && !d.pointer_pending) {
            ++d.timed_out_waits;
            Sleep(timeout_ms);
            return DXGI_ERROR_WAIT_TIMEOUT;
        }

        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        if (d.image_pending) {
            // A failed upload returns before the flags are cleared, so the next call tries the
            // same image again.
            if (const HRESULT hr = upload(); FAILED(hr)) return hr;
            info->LastPresentTime = now;
            info->AccumulatedFrames = d.accumulated_frames;
        } else if (!texture_) {
            // A pointer-only frame needs a texture too. LastPresentTime stays zero here, which is
            // how DXGI says that the image has not changed.
            if (const HRESULT hr = upload(); FAILED(hr)) return hr;
        }
        if (d.pointer_pending) {
            info->LastMouseUpdateTime = now;
            info->PointerPosition.Position = d.pointer_position;
            info->PointerPosition.Visible = d.pointer_visible ? TRUE : FALSE;
            if (d.shape_pending) info->PointerShapeBufferSize = static_cast<UINT>(d.shape.size());
        }
        // Has to be taken before shape_pending is cleared below; GetFramePointerShape goes by it
        // while the frame is held.
        shape_offered_ = d.shape_pending;
        d.image_pending = false;
        d.pointer_pending = false;
        d.shape_pending = false;
        // DXGI hands out the desktop resource with every frame, a pointer-only one included.
        ComPtr<IDXGIResource> out;
        if (const HRESULT hr = texture_.As(&out); FAILED(hr)) return hr;
        *resource = out.Detach();
        held_ = true;
        ++d.frames_handed_out;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT, RECT*, UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT, DXGI_OUTDUPL_MOVE_RECT*, UINT*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT size, void* buffer, UINT* required,
                                                   DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) override {
        const TestDesktop& d = *desktop_;
        if (!held_ || !shape_offered_) return DXGI_ERROR_INVALID_CALL;
        *required = static_cast<UINT>(d.shape.size());
        // The needed size is already stored at this point, so a caller whose buffer is too small
        // can enlarge it and ask again.
        if (d.fail_shape_reads) return DXGI_ERROR_DEVICE_HUNG;
        if (size < d.shape.size()) return DXGI_ERROR_MORE_DATA;
        std::memcpy(buffer, d.shape.data(), d.shape.size());
        *info = d.shape_info;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT*) override { return DXGI_ERROR_UNSUPPORTED; }
    HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return DXGI_ERROR_UNSUPPORTED; }

    HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
        if (!held_) return DXGI_ERROR_INVALID_CALL;
        held_ = false;
        ++desktop_->frames_released;
        return S_OK;
    }

private:
    // The desktop image into the texture handed out (a new one when the desktop asks for it).
    HRESULT upload() {
        const TestDesktop& d = *desktop_;
        // The texture is otherwise reused, so its content changes in place from one image to the
        // next.
        if (!texture_ || d.new_texture_each_frame) {
            D3D11_TEXTURE2D_DESC desc{};
            desc.Width = d.mode_width;
            desc.Height = d.mode_height;
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
            desc.SampleDesc.Count = 1;
            desc.Usage = D3D11_USAGE_DEFAULT;
            desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
            texture_.Reset();
            if (const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &texture_); FAILED(hr)) return hr;
        }
        ComPtr<ID3D11DeviceContext> context;
        device_->GetImmediateContext(&context);
        // Rows lie in the image without padding, hence a pitch of mode_width * 4 bytes.
        context->UpdateSubresource(texture_.Get(), 0, nullptr, d.image.data(), d.mode_width * 4, 0);
        return S_OK;
    }

    std::shared_ptr<TestDesktop> desktop_;
    ComPtr<ID3D11Device> device_;
    unsigned generation_;
    DXGI_OUTDUPL_DESC desc_{};
    ComPtr<ID3D11Texture2D> texture_;
    bool held_ = false;
    bool shape_offered_ = false;
    // Starts at one for the creator's reference, which duplicate() passes on with Attach and so
    // without another AddRef.
    std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT TestDuplicationSource::duplicate(ID3D11Device* device, ComPtr<IDXGIOutputDuplication>& duplication) {
    ++desktop_->duplicate_calls;
    // Emptied first, so a refused call leaves a null pointer and not the previous duplication.
    duplication.Reset();
    // A value of 2 refuses two calls and lets the third succeed; refused calls count in
    // duplicate_calls as well.
    if (desktop_->failing_duplications > 0) {
        --desktop_->failing_duplications;
        return E_ACCESSDENIED;  // as while the secure desktop shows
    }
    duplication.Attach(new TestDuplication(desktop_, device));
    return S_OK;
}

}  // namespace veilcast::test
