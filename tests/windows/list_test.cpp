// --list on Windows prints the monitors that DXGI reports (under Wine: its one output); the
// snapshot and the bench reach the real duplication, which Wine does not implement.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/console.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "video/capture.hpp"

namespace veilcast {

// The expected text is built in this process with list_monitors and monitor_list_line, then
// compared byte for byte with what the child printed: one newline ends each line and nothing may
// precede or follow the list.
TEST(ListMode, PrintsTheMonitorsThatDxgiReports) {
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error().message;
    ASSERT_FALSE(monitors->empty());
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    const auto listed = test::run_process(VEILCAST_EXE, {"--list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    std::string expected;
    for (std::size_t i = 0; i < monitors->size(); ++i) expected += monitor_list_line(i, (*monitors)[i]) + "\n";
    EXPECT_EQ(listed.out, expected);
    // rfind with position 0 can match only at the very start, so this is a prefix test. It pins
    // the literal form of the first line, which the comparison above cannot do because both sides
    // use the same formatter.
    EXPECT_EQ(listed.out.rfind("[0] \\\\.\\DISPLAY", 0), 0u) << listed.out;
}

TEST(ListMode, SnapshotAndBenchReachTheDuplication) {
    if (!test::running_under_wine()) GTEST_SKIP() << "checks Wine's refusal of DuplicateOutput";
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--snapshot", dir.path() + "\\shot.bmp"},
                                                 std::vector<std::string>{"--bench", "1"}}) {
        SCOPED_TRACE(args.front());
        const auto run = test::run_process(VEILCAST_EXE, args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.out.find(" error: DuplicateOutput: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("(HRESULT 0x80004001)\n"), std::string::npos) << run.out;
    }
}

}  // namespace veilcast
