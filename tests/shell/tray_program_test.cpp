// The program's default mode on a Linux desktop: the tray when the session bus has a
// StatusNotifierWatcher (and --quit ends it with exit code 0), the console service otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include "shell/desktop_services.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;
using test::DesktopServices;

// Members are built in declaration order: the bus and the directory come first because the
// environment entries below them take their address and paths. Child processes inherit this
// environment, so it has to be in place before a test body starts a program.
class LinuxDesktopProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.failure(); }

    test::SessionBus bus_;
    test::TempDir dir_;
    test::ScopedEnv data_{"VEILCAST_DATA_DIR", dir_.path()};
    test::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.file("config")};
    test::ScopedEnv lang_all_{"LC_ALL", "C"};
    test::ScopedEnv language_{"LANGUAGE", std::nullopt};
    test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
    test::ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
};

TEST_F(LinuxDesktopProgram, WithAWatcherTheDefaultModeIsTheTrayAndQuitEndsIt) {
    DesktopServices services(bus_.address());
    ASSERT_TRUE(services.start_watcher());
    ASSERT_TRUE(services.start_notifications({"actions", "body"}));
    test::ChildProcess tray(VEILCAST_EXE, {"--port", "0"});
    // The wait comes first because front() on an empty list is undefined; the ASSERT ends the test
    // if the item never registers.
    ASSERT_TRUE(DesktopServices::wait_for([&] { return !services.registered_items().empty(); }, 20s)) << tray.out();
    // The name carries the child's process id, so a process 4321 has to register as
    // org.kde.StatusNotifierItem-4321-1.
    EXPECT_EQ(services.registered_items().front(), "org.kde.StatusNotifierItem-" + std::to_string(tray.id()) + "-1");
    ASSERT_TRUE(DesktopServices::wait_for([&] { return !services.notifications().empty(); }, 10s));
    EXPECT_EQ(services.notifications().front().summary, "veilcast is running");
    EXPECT_EQ(test::read_text(dir_.file("veilcast.log")).find("no tray"), std::string::npos);

    // This copy shares the data directory and bus of the first, which is still running; it has to
    // leave with 0 and not disturb it.
    const auto second = test::run_process(VEILCAST_EXE, {});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "veilcast is already running (veilcast --quit ends it).\n");
    EXPECT_TRUE(tray.running());

    const auto quit = test::run_process(VEILCAST_EXE, {"--quit"});
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_EQ(quit.out, "veilcast: close requested\n");
    // The quit command's own exit code shows just that the request was made; the end of the tray
    // is checked here. A death by signal would give 128 or more, not 0.
    EXPECT_EQ(tray.wait(20s), std::optional<int>(0)) << tray.out();
}

TEST_F(LinuxDesktopProgram, WithoutAWatcherTheDefaultModeIsTheConsoleService) {
    DesktopServices services(bus_.address());
    ASSERT_TRUE(services.start_notifications({"actions", "body"}));
    test::ChildProcess console(VEILCAST_EXE, {"--port", "0"});
    ASSERT_TRUE(test::wait_for_text(dir_.file("veilcast.log"), "no tray on Linux: running the console service", 20s))
        << console.out();
    // The line names the port the socket got.
    EXPECT_TRUE(test::wait_for_text(dir_.file("veilcast.log"), "(0 paired headset(s))", 20s));
    // Checked after the log lines have appeared, since straight after the start the list would be
    // empty in either mode.
    EXPECT_TRUE(services.notifications().empty());
    EXPECT_EQ(test::run_process(VEILCAST_EXE, {"--quit"}).exit_code, 0);
    EXPECT_EQ(console.wait(20s), std::optional<int>(0)) << console.out();
}

}  // namespace

}  // namespace veilcast
