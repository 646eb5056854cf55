#include <windows.h>
#include <dxgi.h>
#include <d3d11.h>
#include <mmsystem.h>
#include <wrl/client.h>

#include "video/priority.hpp"

namespace veilcast {

namespace {

// D3DKMTSetProcessSchedulingPriorityClass is not declared by the MinGW headers, and a directly
// linked one aborts under Wine: it is looked up at run time. Declared from the public
// documentation: (process handle, D3DKMT_SCHEDULINGPRIORITYCLASS) -> NTSTATUS.
using SetSchedulingClassFn = LONG(APIENTRY*)(HANDLE process, int priority_class);
constexpr int kSchedulingPriorityClassHigh = 4;  // D3DKMT_SCHEDULINGPRIORITYCLASS_HIGH
constexpr INT kHighestGpuThreadPriority = 7;

bool raise_gpu_scheduling_class() {
    // Not unloaded: the setting lasts for the process anyway.
    HMODULE gdi = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (gdi == nullptr) return false;
    const auto set_class = reinterpret_cast<SetSchedulingClassFn>(
        reinterpret_cast<void*>(GetProcAddress(gdi, "D3DKMTSetProcessSchedulingPriorityClass")));
    return set_class != nullptr && set_class(GetCurrentProcess(), kSchedulingPriorityClassHigh) == 0;
}

bool raise_gpu_thread_priority(ID3D11Device* d3d11_device) {
    if (d3d11_device == nullptr) return false;
    Microsoft::WRL::ComPtr<IDXGIDevice> dxgi;
    if (FAILED(d3d11_device->QueryInterface(IID_PPV_ARGS(&dxgi)))) return false;
    return SUCCEEDED(dxgi->SetGPUThreadPriority(kHighestGpuThreadPriority));
}

}  // namespace

std::vector<std::string> raise_priorities(ID3D11Device* d3d11_device) {
    std::vector<std::string> failed;
    if (!SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS)) {
        failed.emplace_back("process priority");
    }
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST)) {
        failed.emplace_back("thread priority");
    }
    // 1 ms timer resolution for the process's life; never undone, and its result is not used.
    (void)timeBeginPeriod(1);
    if (!raise_gpu_scheduling_class()) failed.emplace_back("GPU scheduling class");
    if (!raise_gpu_thread_priority(d3d11_device)) failed.emplace_back("GPU thread priority");
    return failed;
}

}  // namespace veilcast
