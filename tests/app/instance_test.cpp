// One instance per user on Linux: a second copy says that one runs and leaves it alone, --quit
// stops it cleanly.
#include <gtest/gtest.h>

#include "core/texts.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;

const std::string kAlreadyRunning = "veilcast is already running (veilcast --quit ends it).\n";

}  // namespace

TEST(SingleInstance, SecondCopyLeavesTheFirstAndQuitStopsIt) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    test::ScopedEnv lang("LC_ALL", "C");
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    // No session bus: the default mode is the console service whatever desktop runs the tests.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
    test::ChildProcess first(VEILCAST_EXE, {"--console", "--port", "0"});
    ASSERT_TRUE(test::wait_for_text(dir.file("veilcast.log"), "listening on UDP 0 (0 paired headset(s))", 20s))
        << first.out();

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--console"},
                                                 std::vector<std::string>{}}) {
        const auto second = test::run_process(VEILCAST_EXE, args);
        EXPECT_EQ(second.exit_code, 0);
        EXPECT_EQ(second.out, kAlreadyRunning);
    }
    const auto french = test::run_process(VEILCAST_EXE, {"--console", "--lang", "fr"});
    EXPECT_EQ(french.out, "veilcast est déjà lancé (veilcast --quit l'arrête).\n");
    EXPECT_TRUE(first.running());
    // The second copies wrote nothing into the running instance's log.
    EXPECT_EQ(test::read_text(dir.file("veilcast.log")).find("already"), std::string::npos);

    const auto quit = test::run_process(VEILCAST_EXE, {"--quit"});
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_EQ(quit.out, "veilcast: close requested\n");
    EXPECT_EQ(first.wait(20s), std::optional<int>(0)) << first.out();

    EXPECT_EQ(test::run_process(VEILCAST_EXE, {"--quit"}).out, "veilcast is not running\n");
    // The lock went with the process: a new instance starts.
    test::ChildProcess again(VEILCAST_EXE, {"--port", "0"});
    EXPECT_TRUE(test::wait_for_text(dir.file("veilcast.log"), "no tray on Linux", 20s));
    EXPECT_EQ(test::run_process(VEILCAST_EXE, {"--quit"}).exit_code, 0);
    EXPECT_EQ(again.wait(20s), std::optional<int>(0)) << again.out();
}

}  // namespace veilcast
