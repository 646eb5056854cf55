#include "core/cpu_budget.hpp"

#include <algorithm>
#include <cmath>

namespace veilcast {

namespace {

// Measured on a quiet 15-core machine (bench/compose_bench.cpp, x264 in the same program). The
// conversion is bound by memory: past four threads it is no faster and costs more CPU (a 1080p
// picture: 0.82 ms and 2.6 ms CPU on four, 0.85 ms and 3.4 ms on eight; 4K to 1080p: 1.75 ms
// and 6.2 ms on four, 2.2 ms and 8.9 ms on eight). x264's slice threads stop gaining at four.
// Below four CPUs, one slice more than the CPUs lets the slices share them evenly: the same CPU
// per frame, and a scrolling desktop's change to complete frame (bench/latency_bench.sh) went
// from 6.45 to 5.2 ms median on two CPUs, from 5.0 to 4.3 ms on three; a fifth slice on four
// CPUs gained nothing and cost 1 ms of CPU per frame. One CPU keeps one slice.
constexpr unsigned kMaxConversionThreads = 4;
constexpr unsigned kMaxX264Threads = 4;

}  // namespace

unsigned usable_cpus(const CpuLimits& limits) {
    unsigned usable = limits.affinity != 0 ? limits.affinity : limits.machine;
    if (limits.machine != 0 && usable > limits.machine) usable = limits.machine;
    if (limits.quota_cpus && *limits.quota_cpus > 0) {
        // A limit of 1.5 CPUs still lets two threads run side by side half the time.
        const double quota = std::ceil(*limits.quota_cpus - 1e-9);
        if (usable == 0 || quota < usable) usable = static_cast<unsigned>(quota);
    }
    return std::max(1u, usable);
}

unsigned conversion_threads(unsigned usable) { return std::clamp(usable, 1u, kMaxConversionThreads); }

unsigned x264_threads(unsigned usable) { return usable <= 1 ? 1 : std::min(usable, kMaxX264Threads - 1) + 1; }

}  // namespace veilcast
