// The CPU limits of this process on Linux: its affinity mask (sched_getaffinity) and the CPU
// time limit of its control group, cgroup v2 `cpu.max` or v1 `cpu.cfs_quota_us` /
// `cpu.cfs_period_us`, the tightest one from its own group up to the hierarchy's root. The
// parsers of the kernel's texts are pure, for the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cpu_budget.hpp"

namespace veilcast {

// The limits as the kernel reports them now (each part left unknown when unreadable).
CpuLimits read_cpu_limits();
// usable_cpus(read_cpu_limits()): read anew at each opening of a stage, so that a process moved
// to other CPUs meanwhile gets thread counts for where it runs now.
unsigned process_usable_cpus();

// A hierarchy the CPU controller is mounted in, from /proc/self/mountinfo.
struct CgroupMount {
    bool v2 = false;
    std::string root;         // the hierarchy's directory that is mounted
    std::string mount_point;  // where it is mounted
};
std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo);

// The process's group in the v2 hierarchy ("0::/a/b") or in the v1 hierarchy holding the cpu
// controller ("4:cpu,cpuacct:/a/b"), from /proc/self/cgroup.
std::optional<std::string> parse_cgroup_path(std::string_view proc_cgroup, bool v2);

// The directories whose limit applies, from the process's own group up to the mounted root;
// none when the group lies outside what is mounted.
std::vector<std::string> cgroup_directories(const CgroupMount& mount, const std::string& group);

// "max 100000" -> none; "150000 100000" -> 1.5 CPUs.
std::optional<double> parse_cpu_max(std::string_view text);
// "-1" -> none; quota "200000" with period "100000" -> 2 CPUs.
std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period);

}  // namespace veilcast
