// The program as a user runs it: texts on the right stream, exit codes, nothing logged for
// argument errors.
#include <gtest/gtest.h>

#include "core/texts.hpp"
#include "core/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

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
    EXPECT_EQ(english.err, std::string(text(Text::Usage, Lang::English)) + "\n");

    const auto french = run({"--lang", "fr", "-h"});
    EXPECT_EQ(french.exit_code, 2);
    EXPECT_EQ(french.err, std::string(text(Text::Usage, Lang::French)) + "\n");
    EXPECT_FALSE(file_exists(log_file()));
}

TEST_F(Program, ArgumentErrorsAreNotLogged) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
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

TEST_F(Program, ModesNotBuiltEndWithTheFatalErrorLine) {
    const auto result = run({"--gamepad-test"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find(" error: --gamepad-test is not built yet\n"), std::string::npos) << result.out;
    EXPECT_NE(test::read_text(log_file()).find(" error: --gamepad-test is not built yet\n"), std::string::npos);
}

#ifndef _WIN32
TEST_F(Program, LinuxHasNoTrayNorFirewall) {
    // A damaged store ends the console service at once, after the line that names it.
    test::write_text(dir.file("devices.dat"), "damaged");
    const auto tray = run({});
    EXPECT_EQ(tray.exit_code, 1);
    EXPECT_NE(tray.out.find(" no tray on Linux: running the console service\n"), std::string::npos) << tray.out;
    const auto firewall = run({"--firewall-add"});
    EXPECT_EQ(firewall.exit_code, 1);
    EXPECT_NE(firewall.out.find(" error: --firewall-add is a Windows feature"), std::string::npos) << firewall.out;
}

TEST_F(Program, LinuxLanguageFollowsTheLocale) {
    test::ScopedEnv french("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(run({"--help"}).err, std::string(text(Text::Usage, Lang::French)) + "\n");
    EXPECT_EQ(run({"--lang", "en", "--help"}).err, std::string(text(Text::Usage, Lang::English)) + "\n");
}
#endif

}  // namespace veilcast
