// The program in its normal mode, as a user starts it: the tray runs, logs that it listens, a
// second copy says that one runs and leaves it alone, --quit ends it with exit code 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "windows/message_boxes.hpp"

namespace veilcast {

using namespace std::chrono_literals;

TEST(TrayProgram, RunsAloneAndQuitEndsIt) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    // A free port: the service binds it at start and the line names it.
    test::ChildProcess first(VEILCAST_EXE, {"--lang", "en", "--port", "0"});
    ASSERT_TRUE(test::wait_for_text(dir.file("veilcast.log"), " (0 paired headset(s))", 60s))
        << first.out();
    EXPECT_NE(FindWindowExW(HWND_MESSAGE, nullptr, L"veilcast-tray", nullptr), nullptr);

    test::ChildProcess second(VEILCAST_EXE, {"--lang", "en"});
    HWND box = test::find_message_box(static_cast<DWORD>(second.id()), 60s);
    ASSERT_NE(box, nullptr) << "no already-running box";
    EXPECT_NE(test::message_box_text(box).find("veilcast is already running: its icon is near the clock."),
              std::string::npos)
        << test::message_box_text(box);
    test::press_button(box, IDOK);
    EXPECT_EQ(second.wait(30s), std::optional<int>(0));
    EXPECT_TRUE(first.running());

    const auto quit = test::run_process(VEILCAST_EXE, {"--quit"});
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_NE(quit.out.find("veilcast: close requested\n"), std::string::npos) << quit.out;
    EXPECT_EQ(first.wait(30s), std::optional<int>(0)) << first.out();
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"veilcast-tray", nullptr), nullptr);
    // No fatal line ("YYYY-MM-DD HH:MM:SS error: ..."): the service's own retries may be logged.
    const std::string log = test::read_text(dir.file("veilcast.log"));
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        EXPECT_NE(log.compare(start + 20, 7, "error: "), 0) << log;
        start = end == std::string::npos ? log.size() : end + 1;
    }
}

TEST(FirewallModes, EndWithTheFirewallObjectsErrorUnderWine) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    const auto add = test::run_process(VEILCAST_EXE, {"--firewall-add", "--port", "47800"});
    const auto remove = test::run_process(VEILCAST_EXE, {"--firewall-remove"});
    if (!test::running_under_wine()) GTEST_SKIP() << "needs an unelevated Windows to check the refusal";
    // Wine's policy object exists but cannot add rules: the mode ends with the COM error.
    EXPECT_EQ(add.exit_code, 1) << add.out;
    EXPECT_NE(add.out.find(" error: firewall"), std::string::npos) << add.out;
    EXPECT_EQ(add.out.find("not built"), std::string::npos) << add.out;
    // Its Item fails with E_NOTIMPL, which the removal takes for "no rule left".
    EXPECT_EQ(remove.exit_code, 0) << remove.out;
    std::printf("firewall-add under Wine: %s", add.out.c_str());
    std::printf("firewall-remove under Wine (exit %d): %s\n", remove.exit_code, remove.out.c_str());
}

}  // namespace veilcast
