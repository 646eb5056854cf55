#include <windows.h>
#include <d3d11.h>

#include <cstring>
#include <limits>

#include "core/platform_error.hpp"
#include "video/gputimer.hpp"

namespace veilcast {

namespace {

// Limit of tries for one query, so a GPU that never answers gives NaN instead of an endless loop.
constexpr int kMaxQueryPolls = 100'000;

class D3D11GpuTimer final : public GpuTimer {
public:
    D3D11GpuTimer(ID3D11DeviceContext* context, ID3D11Query* disjoint, ID3D11Query* start,
                  ID3D11Query* stop)
        : context_(context), disjoint_(disjoint), start_(start), stop_(stop) {}
    ~D3D11GpuTimer() override {
        stop_->Release();
        start_->Release();
        disjoint_->Release();
        context_->Release();
    }
    D3D11GpuTimer(const D3D11GpuTimer&) = delete;
    D3D11GpuTimer& operator=(const D3D11GpuTimer&) = delete;

    void begin() override {
        context_->Begin(disjoint_);
        context_->End(start_);
    }
    void end() override {
        context_->End(stop_);
        context_->End(disjoint_);
    }
    double read_ms() override {
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        D3D11_QUERY_DATA_TIMESTAMP_DISJOINT interval{};
        if (!poll(disjoint_, &interval, sizeof interval)) return kNaN;
        if (interval.Frequency == 0 || interval.Disjoint) return kNaN;
        UINT64 start = 0;
        UINT64 stop = 0;
        if (!poll(start_, &start, sizeof start) || !poll(stop_, &stop, sizeof stop)) return kNaN;
        const UINT64 ticks = stop >= start ? stop - start : 0;
        return static_cast<double>(ticks) * 1000.0 / static_cast<double>(interval.Frequency);
    }

private:
    // Spins on the query (a processor pause between tries) until its data is there.
    bool poll(ID3D11Query* query, void* out, UINT size) {
        for (int i = 0; i < kMaxQueryPolls; ++i) {
            // Not ready is S_FALSE, which is a success code, so only S_OK may count as done. Flags
            // of 0 let GetData flush the queued commands; unflushed, the query might never finish.
            const HRESULT hr = context_->GetData(query, out, size, 0);
            if (hr == S_OK) return true;
            if (FAILED(hr)) return false;
            YieldProcessor();
        }
        return false;
    }

    ID3D11DeviceContext* context_;
    ID3D11Query* disjoint_;
    ID3D11Query* start_;
    ID3D11Query* stop_;
};

Result<ID3D11Query*> create_query(ID3D11Device* device, D3D11_QUERY kind) {
    D3D11_QUERY_DESC desc{};
    desc.Query = kind;
    desc.MiscFlags = 0;
    ID3D11Query* query = nullptr;
    const HRESULT hr = device->CreateQuery(&desc, &query);
    if (FAILED(hr)) return make_error(hresult_text("CreateQuery", hr));
    return query;
}

}  // namespace

Result<std::unique_ptr<GpuTimer>> create_gpu_timer(const EncoderInput& input) {
    auto* device = static_cast<ID3D11Device*>(input.d3d11_device);
    if (device == nullptr) return make_error("GPU timer: the capture has no Direct3D 11 device");
    auto disjoint = create_query(device, D3D11_QUERY_TIMESTAMP_DISJOINT);
    if (!disjoint) return std::move(disjoint).take_error();
    auto start = create_query(device, D3D11_QUERY_TIMESTAMP);
    if (!start) {
        (*disjoint)->Release();
        return std::move(start).take_error();
    }
    auto stop = create_query(device, D3D11_QUERY_TIMESTAMP);
    if (!stop) {
        (*start)->Release();
        (*disjoint)->Release();
        return std::move(stop).take_error();
    }
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    return std::unique_ptr<GpuTimer>(
        std::make_unique<D3D11GpuTimer>(context, *disjoint, *start, *stop));
}

}  // namespace veilcast
