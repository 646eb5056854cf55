// The Linux composition runs on the CPU (platform/linux/compose_cpu.hpp): there is no GPU interval to
// measure, so its time is unreadable, as a disjoint GPU interval would be.
#include <limits>

#include "video/gputimer.hpp"

namespace veilcast {

namespace {

class NoGpuTimer final : public GpuTimer {
public:
    void begin() override {}
    void end() override {}
    double read_ms() override { return std::numeric_limits<double>::quiet_NaN(); }
};

}  // namespace

Result<std::unique_ptr<GpuTimer>> create_gpu_timer(ID3D11Device*) {
    return std::unique_ptr<GpuTimer>(std::make_unique<NoGpuTimer>());
}

}  // namespace veilcast
