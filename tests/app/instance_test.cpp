// One instance per user on Linux: a second copy says that one runs and leaves it alone, --quit
// stops it cleanly.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "core/texts.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;

const std::string kAlreadyRunning = "veilcast is already running (veilcast --quit ends it).\n";
const std::string kNotRunning = "veilcast is not running\n";

// Another program of this user holding a write lock on `path` until it is killed.
class ForeignLockHolder {
public:
    explicit ForeignLockHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(3);
            (void)::write(ready[1], "l", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        locked_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignLockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

    bool locked() const { return locked_; }
    bool alive() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// --quit run with a time limit: a FIFO once made it wait for ever.
test::ProcessResult quit_within(std::chrono::seconds limit, const std::string& fifo = {}) {
    auto quit = std::async(std::launch::async, [] { return test::run_process(VEILCAST_EXE, {"--quit"}); });
    while (quit.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "--quit waits";
        if (fifo.empty()) break;
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return quit.get();
}

unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace

TEST(SingleInstance, SecondCopyLeavesTheFirstAndQuitStopsIt) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    test::ScopedEnv lang("LC_ALL", "C");
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    // No session bus: the default mode is the console service whatever desktop runs the tests.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
    test::ChildProcess first(VEILCAST_EXE, {"--console", "--port", "0"});
    ASSERT_TRUE(test::wait_for_text(dir.file("veilcast.log"), " (0 paired headset(s))", 20s)) << first.out();

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--console"}, std::vector<std::string>{}}) {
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

// A lock that another program holds, on the lock file itself or on whatever a planted link
// names, never draws a signal: --quit signals only a process running this program.
TEST(SingleInstance, QuitSignalsNoOtherProgramAndNeverWaits) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    test::ScopedEnv lang("LC_ALL", "C");
    const std::string lock = dir.file("veilcast.lock");
    {
        ForeignLockHolder holder(lock);
        ASSERT_TRUE(holder.locked());
        const auto quit = quit_within(std::chrono::seconds(20));
        EXPECT_EQ(quit.out, kNotRunning);
        EXPECT_TRUE(holder.alive()) << "a program other than veilcast got the signal";
    }
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    {
        const std::string elsewhere = dir.file("elsewhere.lock");
        ForeignLockHolder holder(elsewhere);
        ASSERT_TRUE(holder.locked());
        ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
        EXPECT_EQ(quit_within(std::chrono::seconds(20)).out, kNotRunning);
        EXPECT_TRUE(holder.alive()) << "the holder of a linked lock got the signal";
    }
    ASSERT_EQ(::unlink(lock.c_str()), 0);

    // A FIFO in the lock's place: --quit answers at once, and a start refuses it.
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(quit_within(std::chrono::seconds(20), lock).out, kNotRunning);
    const auto start = test::run_process(VEILCAST_EXE, {"--console", "--port", "0"});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_NE(start.out.find("error: " + lock + ": not a regular file"), std::string::npos) << start.out;
}

// A link planted as the lock in a data directory that others could write: the directory is
// narrowed first, then the link is refused with its path (it once said "already running",
// and a dangling one created its target).
TEST(SingleInstance, APlantedLockLinkIsRefusedAfterTheDirectoryIsNarrowed) {
    test::TempDir dir;
    const std::string data_dir = dir.file("data");
    ASSERT_EQ(::mkdir(data_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(data_dir.c_str(), 0777), 0);
    test::ScopedEnv data("VEILCAST_DATA_DIR", data_dir);
    test::ScopedEnv lang("LC_ALL", "C");
    const std::string lock = data_dir + "/veilcast.lock";
    const std::string target = dir.file("created-through-link");
    ForeignLockHolder holder(dir.file("held.lock"));
    ASSERT_TRUE(holder.locked());
    for (const std::string& points_to : {dir.file("held.lock"), target}) {
        SCOPED_TRACE(points_to);
        (void)::unlink(lock.c_str());
        ASSERT_EQ(::symlink(points_to.c_str(), lock.c_str()), 0);
        const auto start = test::run_process(VEILCAST_EXE, {"--console", "--port", "0"});
        EXPECT_EQ(start.exit_code, 1);
        EXPECT_EQ(start.out.find("already running"), std::string::npos) << start.out;
        EXPECT_NE(start.out.find("error: " + lock + ": a symbolic link, refused"), std::string::npos) << start.out;
        EXPECT_EQ(mode_of(data_dir), 0700u);
    }
    struct stat info {};
    EXPECT_NE(::lstat(target.c_str(), &info), 0) << "the dangling link's target was created";
    EXPECT_TRUE(holder.alive());
}

}  // namespace veilcast
