// The Wayland test session itself: it comes up as its unprivileged user, the painter's window
// covers the output, the test process (root in CI) reaches sway and the session bus, and
// every process it started is gone with it.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "core/environment.hpp"
#include "support/wayland_painter_control.hpp"
#include "support/wayland_session.hpp"

namespace veilcast::test {
namespace {

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(WaylandSessionTest, RunsSwayAsItsUserWithThePainterOverTheOutputAndEndsEveryProcess) {
    std::vector<pid_t> ids;
    std::string runtime_dir;
    const std::optional<std::string> display_before = env_var("WAYLAND_DISPLAY");
    {
        WaylandSession session({.mode = "1280x720"});
        if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
        ASSERT_TRUE(session.ok()) << session.error();
        runtime_dir = session.runtime_dir();
        struct stat info {};
        ASSERT_EQ(::stat(runtime_dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, session.uid());
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(env_var("WAYLAND_DISPLAY").value_or(""), session.wayland_socket());
        EXPECT_FALSE(env_var("DISPLAY").has_value());

        WaylandPainter painter(session);
        ASSERT_TRUE(painter.ok()) << painter.error();
        EXPECT_EQ(painter.width(), 1280);
        EXPECT_EQ(painter.height(), 720);
        EXPECT_TRUE(painter.fill(0x336699));
        EXPECT_TRUE(painter.rect(10, 10, 20, 20, 0xFF0000));

        const ProcessResult tree = session.swaymsg({"-t", "get_tree"});
        EXPECT_NE(tree.out.find("\"name\": \"painter\""), std::string::npos) << tree.out;
        ids = session.process_ids();
        EXPECT_EQ(ids.size(), 2u);  // sway and the painter
        // The mode changes at run time and the painter follows.
        EXPECT_EQ(session.swaymsg({"output", WaylandSession::kOutputName, "mode", "800x600"}).exit_code, 0);
        EXPECT_TRUE(painter.wait_for_size(800, 600, std::chrono::seconds(5)));
    }
    ASSERT_FALSE(ids.empty());
    for (pid_t id : ids) EXPECT_TRUE(gone(id)) << "process " << id << " still runs";
    EXPECT_FALSE(exists(runtime_dir));
    EXPECT_EQ(env_var("WAYLAND_DISPLAY"), display_before);
}

TEST(WaylandSessionTest, StartsTheDesktopServicesAndAdmitsTheTestProcessOnTheBus) {
    std::vector<pid_t> ids;
    {
        WaylandSession session({.portal = true});
        if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
        ASSERT_TRUE(session.ok()) << session.error();
        ids = session.process_ids();
        EXPECT_EQ(ids.size(), 7u);  // sway, the bus, pipewire, wireplumber and three portal programs
        EXPECT_EQ(env_var("DBUS_SESSION_BUS_ADDRESS").value_or(""), session.bus_address());
        // As this process's user (root in CI), not the session's.
        const ProcessResult version =
            run_process("/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                                               "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
                                               "string:org.freedesktop.portal.ScreenCast", "string:version"});
        EXPECT_EQ(version.exit_code, 0) << version.err;
        EXPECT_NE(version.out.find("uint32"), std::string::npos) << version.out;
        EXPECT_TRUE(exists(session.runtime_dir() + "/pipewire-0"));
    }
    for (pid_t id : ids) EXPECT_TRUE(gone(id)) << "process " << id << " still runs";
}

}  // namespace
}  // namespace veilcast::test
