/*
 * Checks, from tables of inputs and expected results, how many CPUs count as usable and how many
 * threads two stages get from that number. No real machine is queried, so the results are the same
 * on any host.
 */
#include "core/cpu_budget.hpp"

#include <gtest/gtest.h>

namespace veilcast {
namespace {

TEST(CpuBudget, UsableCpusAreTheTightestOfAffinityLimitAndMachine) {
    struct Case {
        const char* name;
        CpuLimits limits;
        unsigned expected;
    };
    const Case cases[] = {
        {"whole machine", {15, std::nullopt, 15}, 15},
        {"pinned to two", {2, std::nullopt, 15}, 2},
        {"limit of two CPUs", {15, 2.0, 15}, 2},
        {"a part-CPU limit rounds up", {15, 1.5, 15}, 2},
        {"a limit just above a whole CPU count", {15, 2.000001, 15}, 3},
        {"a limit below one CPU", {15, 0.25, 15}, 1},
        {"a limit above the affinity", {4, 8.0, 15}, 4},
        {"affinity unknown", {0, std::nullopt, 8}, 8},
        {"affinity unknown, limit set", {0, 3.0, 8}, 3},
        {"nothing known", {0, std::nullopt, 0}, 1},
        {"only a limit known", {0, 6.0, 0}, 6},
    };
    // The case name is printed on failure, since the numbers alone would not tell which row broke.
    for (const Case& c : cases) EXPECT_EQ(usable_cpus(c.limits), c.expected) << c.name;
}

TEST(CpuBudget, StageThreadsFollowTheUsableCpusUpToTheirMeasuredLimits) {
    struct Case {
        unsigned usable, conversion, x264;
    };
    // x264 takes one slice more than the CPUs below its limit, never two on one CPU.
    for (const Case& c : {Case{1, 1, 1}, {2, 2, 3}, {3, 3, 4}, {4, 4, 4}, {6, 4, 4}, {15, 4, 4}, {64, 4, 4}}) {
        EXPECT_EQ(conversion_threads(c.usable), c.conversion) << c.usable;
        EXPECT_EQ(x264_threads(c.usable), c.x264) << c.usable;
    }
    // Zero usable CPUs still gives one thread, so a stage is never left without a worker.
    EXPECT_EQ(conversion_threads(0), 1u);
    EXPECT_EQ(x264_threads(0), 1u);
}

}  // namespace
}  // namespace veilcast
