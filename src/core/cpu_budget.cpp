#include "core/cpu_budget.hpp"

#include <algorithm>
#include <cmath>

namespace veilcast {

namespace {

// Measured on 1080p and 4K pictures (bench/compose_bench.cpp, bench/x264 in the same program):
// the conversion's row slices stop gaining at about eight threads, x264's slice threads at four.
constexpr unsigned kMaxConversionThreads = 8;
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

unsigned x264_threads(unsigned usable) { return std::clamp(usable, 1u, kMaxX264Threads); }

}  // namespace veilcast
