/*
 * Measures how long the GPU spends on the commands between begin and end, using two timestamp
 * queries inside a disjoint query that supplies the clock rate. The order is begin, the work, end,
 * then read_ms, which blocks the calling thread until the results arrive. All calls go through the
 * device's immediate context, and a measurement that cannot be used comes back as NaN.
 */
#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <cstring>
#include <limits>

#include "platform/windows/win32_error.hpp"
#include "video/gputimer.hpp"

namespace veilcast {

namespace {

using Microsoft::WRL::ComPtr;

// Bounds the wait in poll, so that a query that never completes ends in NaN instead of a hang.
constexpr int kMaxQueryPolls = 100'000;

class D3D11GpuTimer final : public GpuTimer {
public:
    D3D11GpuTimer(ComPtr<ID3D11DeviceContext> context, ComPtr<ID3D11Query> disjoint, ComPtr<ID3D11Query> start,
                  ComPtr<ID3D11Query> stop)
        : context_(std::move(context)),
          disjoint_(std::move(disjoint)),
          start_(std::move(start)),
          stop_(std::move(stop)) {}

    void begin() override {
        context_->Begin(disjoint_.Get());
        // A timestamp query has no Begin; End alone records the time.
        context_->End(start_.Get());
    }
    void end() override {
        context_->End(stop_.Get());
        // Closed after the stop timestamp, so that both timestamps lie inside the interval it
        // vouches for.
        context_->End(disjoint_.Get());
    }
    double read_ms() override {
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        D3D11_QUERY_DATA_TIMESTAMP_DISJOINT interval{};
        if (!poll(disjoint_.Get(), &interval, sizeof interval)) return kNaN;
        // A disjoint interval means that the clock changed or stopped on the way, which makes the
        // difference of the timestamps meaningless.
        if (interval.Frequency == 0 || interval.Disjoint) return kNaN;
        UINT64 start = 0;
        UINT64 stop = 0;
        if (!poll(start_.Get(), &start, sizeof start) || !poll(stop_.Get(), &stop, sizeof stop)) {
            return kNaN;
        }
        // Guards the unsigned subtraction, which would wrap to a huge value if stop were below
        // start.
        const UINT64 ticks = stop >= start ? stop - start : 0;
        // Ticks over ticks per second, in milliseconds: 25,000 ticks at 10,000,000 per second are
        // 2.5 ms.
        return static_cast<double>(ticks) * 1000.0 / static_cast<double>(interval.Frequency);
    }

private:
    // Spins on the query (a processor pause between tries) until its data is there.
    bool poll(ID3D11Query* query, void* out, UINT size) {
        for (int i = 0; i < kMaxQueryPolls; ++i) {
            // S_FALSE means not ready yet and leads to another try. Flags of 0 let GetData flush
            // the context, without which the queries might never reach the GPU.
            const HRESULT hr = context_->GetData(query, out, size, 0);
            if (hr == S_OK) return true;
            if (FAILED(hr)) return false;
            YieldProcessor();
        }
        return false;
    }

    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<ID3D11Query> disjoint_;
    ComPtr<ID3D11Query> start_;
    ComPtr<ID3D11Query> stop_;
};

Result<ComPtr<ID3D11Query>> create_query(ID3D11Device* device, D3D11_QUERY kind) {
    D3D11_QUERY_DESC desc{};
    desc.Query = kind;
    desc.MiscFlags = 0;
    ComPtr<ID3D11Query> query;
    const HRESULT hr = device->CreateQuery(&desc, &query);
    if (FAILED(hr)) return make_error(hresult_text("CreateQuery", hr));
    return query;
}

}  // namespace

Result<std::unique_ptr<GpuTimer>> create_gpu_timer(ID3D11Device* device) {
    if (device == nullptr) return make_error("GPU timer: the capture has no Direct3D 11 device");
    auto disjoint = create_query(device, D3D11_QUERY_TIMESTAMP_DISJOINT);
    if (!disjoint) return std::move(disjoint).take_error();
    auto start = create_query(device, D3D11_QUERY_TIMESTAMP);
    if (!start) return std::move(start).take_error();
    auto stop = create_query(device, D3D11_QUERY_TIMESTAMP);
    if (!stop) return std::move(stop).take_error();
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    return std::unique_ptr<GpuTimer>(
        std::make_unique<D3D11GpuTimer>(std::move(context), std::move(*disjoint), std::move(*start), std::move(*stop)));
}

}  // namespace veilcast
