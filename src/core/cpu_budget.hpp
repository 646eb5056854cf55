// How many CPUs the process may really use, and how many threads each pipeline stage starts on
// them. The count is the smaller of the CPUs the process may run on (its affinity) and its
// control group's CPU time limit, rounded up; a machine's core count alone overstates both on a
// shared or pinned host. The thread counts were measured (bench/compose_bench.cpp): past a few
// threads the conversion and x264's slices wait on each other more than they gain.
#pragma once

#include <optional>

namespace veilcast {

struct CpuLimits {
    unsigned affinity = 0;             // CPUs in the affinity mask; 0 when unknown
    std::optional<double> quota_cpus;  // the control group's limit in CPUs (quota / period)
    unsigned machine = 0;              // the machine's logical CPUs; 0 when unknown
};

// At least 1.
unsigned usable_cpus(const CpuLimits& limits);

// Threads of the colour conversion and scaling of one picture.
unsigned conversion_threads(unsigned usable);
// x264's slice threads: one more than the usable CPUs below its limit, one on one CPU.
unsigned x264_threads(unsigned usable);

}  // namespace veilcast
