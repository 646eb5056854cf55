/*
 * Checks the text parsers for cgroup mounts, group paths and CPU quotas on fixed strings, then the
 * live CPU counts on the running host. The parsing tests follow the chain the pieces form: mount
 * lines give mounts, group lines give the process's path, the two together give directories, and
 * limit text becomes a number of CPUs. They read no system state, so their results do not depend
 * on the machine. The last test changes CPU affinity and does so on a thread of its own.
 */
#include "platform/linux/cpu_limits.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace veilcast {
namespace {

// A host with both hierarchies (v1 controllers beside the unified one), and a container whose
// v2 mount shows only its own part of the hierarchy.
constexpr char kHybridMountinfo[] =
    "24 1 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
    "30 24 0:26 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
    "31 24 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "32 24 0:28 / /sys/fs/cgroup/cpu,cpuacct rw shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "33 24 0:29 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";
constexpr char kContainerMountinfo[] =
    "612 600 0:31 /kubepods/pod7/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"
    "613 600 0:32 / /mnt/my\\040disk rw - ext4 /dev/sda1 rw\n";

TEST(CpuLimitsParse, MountsOfTheCpuController) {
    const auto hybrid = parse_cgroup_mounts(kHybridMountinfo);
    // Two of the five lines count: the unified mount and the one listing cpu among its
    // controllers. The cpuset line must not match by its prefix, and the results keep the order of
    // the input.
    ASSERT_EQ(hybrid.size(), 2u);
    EXPECT_TRUE(hybrid[0].v2);
    EXPECT_EQ(hybrid[0].mount_point, "/sys/fs/cgroup/unified");
    EXPECT_FALSE(hybrid[1].v2);
    EXPECT_EQ(hybrid[1].mount_point, "/sys/fs/cgroup/cpu,cpuacct");
    EXPECT_EQ(hybrid[1].root, "/");

    const auto container = parse_cgroup_mounts(kContainerMountinfo);
    ASSERT_EQ(container.size(), 1u);
    EXPECT_EQ(container[0].root, "/kubepods/pod7/abc");
    EXPECT_EQ(container[0].mount_point, "/sys/fs/cgroup");
    // Escaped blanks in paths.
    EXPECT_EQ(parse_cgroup_mounts("1 0 0:1 /a\\040b /c\\134d rw - cgroup2 none rw\n")[0].mount_point, "/c\\d");
    EXPECT_TRUE(parse_cgroup_mounts("garbage\n\n1 2 3\n").empty());
}

TEST(CpuLimitsParse, TheProcessGroupInEachHierarchy) {
    constexpr char groups[] =
        "12:memory:/user.slice\n"
        "4:cpu,cpuacct:/user.slice/session-3.scope\n"
        "3:cpuset:/\n"
        "0::/user.slice/user-1000.slice/session-3.scope\n";
    EXPECT_EQ(parse_cgroup_path(groups, true), "/user.slice/user-1000.slice/session-3.scope");
    EXPECT_EQ(parse_cgroup_path(groups, false), "/user.slice/session-3.scope");
    // "cpuset" is not "cpu"; a v2-only system has no v1 group.
    EXPECT_FALSE(parse_cgroup_path("3:cpuset:/a\n0::/b\n", false));
    EXPECT_FALSE(parse_cgroup_path("4:cpu:/a\n", true));
}

TEST(CpuLimitsParse, DirectoriesFromTheGroupUpToTheMountedRoot) {
    const CgroupMount host{true, "/", "/sys/fs/cgroup"};
    EXPECT_EQ(cgroup_directories(host, "/a/b"),
              (std::vector<std::string>{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}));
    // The root group adds nothing to the mount point, so it gives one directory, not the same one
    // twice or a path ending in a slash.
    EXPECT_EQ(cgroup_directories(host, "/"), (std::vector<std::string>{"/sys/fs/cgroup"}));
    const CgroupMount container{true, "/kubepods/pod7/abc", "/sys/fs/cgroup"};
    // The mount shows the tree from its root down, so that root is cut off the group path:
    // /kubepods/pod7/abc/x becomes /x below the mount point.
    EXPECT_EQ(cgroup_directories(container, "/kubepods/pod7/abc"), (std::vector<std::string>{"/sys/fs/cgroup"}));
    EXPECT_EQ(cgroup_directories(container, "/kubepods/pod7/abc/x"),
              (std::vector<std::string>{"/sys/fs/cgroup/x", "/sys/fs/cgroup"}));
    // A group outside the mounted part (or one that only shares a name prefix) has no files here.
    EXPECT_TRUE(cgroup_directories(container, "/other").empty());
    EXPECT_TRUE(cgroup_directories(container, "/kubepods/pod7/abcd").empty());
}

TEST(CpuLimitsParse, CpuTimeLimits) {
    EXPECT_FALSE(parse_cpu_max("max 100000\n"));
    EXPECT_DOUBLE_EQ(*parse_cpu_max("150000 100000\n"), 1.5);
    EXPECT_DOUBLE_EQ(*parse_cpu_max("200000\n"), 2.0);  // the period defaults to 100 ms
    EXPECT_FALSE(parse_cpu_max(""));
    EXPECT_FALSE(parse_cpu_max("x 100000"));
    EXPECT_FALSE(parse_cpu_max("100000 0"));
    // A quota of -1 is the v1 form of no limit, as max is in v2.
    EXPECT_FALSE(parse_cfs_quota("-1\n", "100000\n"));
    EXPECT_DOUBLE_EQ(*parse_cfs_quota("200000\n", "100000\n"), 2.0);
    EXPECT_DOUBLE_EQ(*parse_cfs_quota("50000", "100000"), 0.5);
    EXPECT_FALSE(parse_cfs_quota("abc", "100000"));
}

TEST(CpuLimitsRead, FollowTheAffinityOfTheCallingThread) {
    // On a thread of its own, pinned to one of the CPUs the process may use.
    std::thread([] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        const CpuLimits before = read_cpu_limits();
        EXPECT_EQ(before.affinity, static_cast<unsigned>(CPU_COUNT(&allowed)));
        EXPECT_GE(before.machine, before.affinity);
        // The search needs no upper bound: the thread is running, so at least one CPU is set.
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Pid 0 means the calling thread, so the pin ends with this thread and the test runner
        // keeps its own affinity.
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        // A count kept from the first read would fail here on a host with several CPUs.
        EXPECT_EQ(read_cpu_limits().affinity, 1u);
        EXPECT_EQ(process_usable_cpus(), 1u);
    }).join();
}

}  // namespace
}  // namespace veilcast
