// The program as a user runs it: texts on the right stream, exit codes, nothing logged for
// argument errors.
#include <gtest/gtest.h>

#include "core/texts.hpp"
#include "core/files.hpp"
#include "peripherals/gamepad.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

// Each test runs the real executable against a fresh data directory of its own. Members are built
// in the order they are declared, so dir must stay before data, whose initialiser reads its path.
class Program : public ::testing::Test {
protected:
    test::ProcessResult run(std::vector<std::string> args) { return test::run_process(VEILCAST_EXE, args); }
    std::string log_file() const { return dir.file("veilcast.log"); }

    test::TempDir dir;
    test::ScopedEnv data{"VEILCAST_DATA_DIR", dir.path()};
    test::ScopedEnv lang_all{"LC_ALL", "C"};
};

}  // namespace

TEST_F(Program, HelpGoesToStandardErrorWithExitCode2) {
    const auto english = run({"--help"});
    EXPECT_EQ(english.exit_code, 2);
    EXPECT_EQ(english.out, "");
    // The usage text itself ends without a line feed, so the one expected here is added by the
    // program when it prints.
    EXPECT_EQ(english.err, std::string(text(Text::Usage, Lang::English)) + "\n");

    const auto french = run({"--lang", "fr", "-h"});
    EXPECT_EQ(french.exit_code, 2);
    EXPECT_EQ(french.err, std::string(text(Text::Usage, Lang::French)) + "\n");
    // The directory starts empty, so a missing log shows that neither run above wrote one.
    EXPECT_FALSE(file_exists(log_file()));
}

TEST_F(Program, ArgumentErrorsAreNotLogged) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 65536 is one past the largest port and 241 one past the highest frame rate, which is refused
    // even though --quit follows it. The form --port=47800 is not split at the equals sign, and an
    // unknown argument is the one error here that also prints the usage. The last case passes a
    // codec name with non-ASCII UTF-8 bytes and expects the plain error without the name in it.
    const Case cases[] = {
        {{"--port"}, "missing value for --port\n"},
        {{"--port", "65536"}, "bad --port\n"},
        {{"--fps", "241", "--quit"}, "fps 1-240, bitrate 500-500000 kbps, preset 1-7\n"},
        {{"--test-client", "10.0.0.2:47800"}, "--test-client needs --store FILE (pairing data of the test client)\n"},
        {{"--port=47800"}, "unknown argument --port=47800\n\n" + std::string(text(Text::Usage, Lang::English)) + "\n"},
        {{"--codec", "d\xC3\xA9j\xC3\xA0"}, "bad --codec (av1|h264|hevc)\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_code, 2) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(file_exists(log_file()));
}

TEST_F(Program, QuitWithoutInstanceSaysSoAndSucceeds) {
    const auto english = run({"--quit"});
    EXPECT_EQ(english.exit_code, 0);
    EXPECT_NE(english.out.find("veilcast is not running\n"), std::string::npos) << english.out;
    const auto french = run({"--quit", "--lang", "fr"});
    EXPECT_EQ(french.exit_code, 0);
    EXPECT_NE(french.out.find("veilcast n'est pas lancé\n"), std::string::npos) << french.out;
}

TEST_F(Program, GamepadTestWithoutTheDriverEndsWithTheFatalErrorLine) {
    // With a working driver the command would not take the failing path this test is about. Under
    // Wine the test runs whatever driver_installed says.
    if (driver_installed() && !test::running_under_wine()) GTEST_SKIP() << "virtual controllers work here";
    const auto result = run({"--gamepad-test"});
    EXPECT_EQ(result.exit_code, 1);
    // The leading space lets the match begin after whatever precedes the message on its line; the
    // same piece must appear in both the output and the log.
    const std::string error = " error: driver missing or virtual controller refused (see log)\n";
    EXPECT_NE(result.out.find(error), std::string::npos) << result.out;
    const std::string log = test::read_text(log_file());
    EXPECT_NE(log.find(error), std::string::npos);
#ifdef _WIN32
    EXPECT_NE(log.find(" gamepad: headset sends a gamepad but ViGEmBus driver not installed\n"), std::string::npos)
        << log;
#else
    // The match stops at the colon because the reason that follows depends on the machine, such as
    // a missing device or a refused permission.
    EXPECT_NE(log.find(" gamepad: cannot open /dev/uinput: "), std::string::npos) << log;
#endif
}

#ifndef _WIN32
TEST_F(Program, LinuxHasNoTrayNorFirewall) {
    // A damaged store ends the console service at once, after the line that names it.
    test::write_text(dir.file("devices.dat"), "damaged");
    // Without arguments the program falls back to the console service. With a sound store that
    // service would keep running and run() would not return, so the exit code 1 here comes from
    // the damaged store and not from the missing tray.
    const auto tray = run({});
    EXPECT_EQ(tray.exit_code, 1);
    EXPECT_NE(tray.out.find(" no tray on Linux: running the console service\n"), std::string::npos) << tray.out;
    const auto firewall = run({"--firewall-add"});
    EXPECT_EQ(firewall.exit_code, 1);
    EXPECT_NE(firewall.out.find(" error: --firewall-add is a Windows feature"), std::string::npos) << firewall.out;
}

TEST_F(Program, LinuxGamepadCheckSaysThereIsNoDriverToInstall) {
    const auto result = run({"--gamepad-check"});
    EXPECT_EQ(result.exit_code, 0);
    // rfind with position 0 can only match at the very start, so this is a starts-with test; what
    // follows the device name is left open.
    EXPECT_EQ(
        result.out.rfind("gamepad: no driver to install here: virtual controllers are uinput devices (/dev/uinput ", 0),
        0u)
        << result.out;
}

TEST_F(Program, LinuxLanguageFollowsTheLocale) {
    // Overrides the fixture's LC_ALL=C for this test, so the French below comes from the locale
    // alone; the second run shows that --lang wins over it.
    test::ScopedEnv french("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(run({"--help"}).err, std::string(text(Text::Usage, Lang::French)) + "\n");
    EXPECT_EQ(run({"--lang", "en", "--help"}).err, std::string(text(Text::Usage, Lang::English)) + "\n");
}
#endif

TEST_F(Program, EraseDataRemovesTheProgramsFilesAndNothingElse) {
    for (const char* name : {"devices.dat", "settings.txt", "veilcast.log", "veilcast.old.log"}) {
        test::write_text(dir.file(name), "kept until erased");
    }
    // A directory with a file inside, so erasing has to empty it before it can be removed.
    ASSERT_TRUE(create_directories(dir.file("driver"), Privacy::Default));
    test::write_text(dir.file("driver/setup.exe"), "installer");
    test::write_text(dir.file("notes.txt"), "the user's own file");

    const auto result = run({"--erase-data"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The check runs after the command has ended, so veilcast.log must not come back through
    // something the command logs after erasing.
    for (const char* name : {"devices.dat", "settings.txt", "veilcast.log", "veilcast.old.log", "driver"}) {
        EXPECT_FALSE(file_exists(dir.file(name))) << name;
    }
    EXPECT_EQ(test::read_text(dir.file("notes.txt")), "the user's own file");
}

}  // namespace veilcast
