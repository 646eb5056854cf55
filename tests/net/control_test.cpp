/*
 * Exercises the state shared through ControlState: where its data folder lies, how settings.txt is
 * read and written, and how status and pairing changes are counted. The fixture points
 * VEILCAST_DATA_DIR at a temporary folder, and create() reads the settings from there, so a file
 * has to be in place before that call. Saved values are checked in the file itself or by creating
 * a second state. Changes of status and of the pairing window show in the generation counter. The
 * pairing calls are given the time, so two minutes pass without waiting.
 */
#include "net/control.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#endif

namespace veilcast {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

class ControlTest : public ::testing::Test {
protected:
    // An empty store and an empty prompt are enough, as no test here lets a headset pair.
    std::shared_ptr<ControlState> create() { return ControlState::create(HeadsetStore{}, PairingPrompt{}); }
    TempDir dir;
    // Declared after dir because it takes its path. Members are destroyed in reverse order, so the
    // override ends before the folder object does.
    ScopedEnv data{"VEILCAST_DATA_DIR", dir.path()};
};

TEST_F(ControlTest, DataDirAndHostNameComeFromTheEnvironment) {
    EXPECT_EQ(data_dir().value(), dir.path());
    {
        ScopedEnv empty("VEILCAST_DATA_DIR", "");
        EXPECT_EQ(data_dir().value(), "");  // used unchanged, even empty
    }
    ScopedEnv name("COMPUTERNAME", "DESK-7");
    EXPECT_EQ(host_name(), "DESK-7");
}

TEST_F(ControlTest, DataDirFallsBackToThePlatformFolder) {
    // Here nullopt means not set at all, which brings in the fallback; an empty value would be
    // used as it is.
    ScopedEnv unset("VEILCAST_DATA_DIR", std::nullopt);
#ifdef _WIN32
    {
        ScopedEnv appdata("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
        EXPECT_EQ(data_dir().value(), "C:\\Users\\u\\AppData\\Roaming\\veilcast");
    }
    ScopedEnv no_appdata("APPDATA", std::nullopt);
    ASSERT_FALSE(data_dir());
    EXPECT_EQ(data_dir().error().message, "APPDATA not set");
#else
    {
        // XDG_DATA_HOME comes before HOME and gets only the program's own folder appended, while
        // HOME gets .local/share as well. With neither set, the error names HOME, the last one
        // tried.
        ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(data_dir().value(), "/x/data/veilcast");
    }
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    {
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(data_dir().value(), "/home/u/.local/share/veilcast");
    }
    ScopedEnv no_home("HOME", std::nullopt);
    ASSERT_FALSE(data_dir());
    EXPECT_EQ(data_dir().error().message, "HOME not set");
#endif
}

TEST_F(ControlTest, NoSettingsFileGivesDefaultsAndWritesNothing) {
    const auto state = create();
    EXPECT_EQ(state->codec_choice.load(), CodecChoice::Auto);
    EXPECT_TRUE(state->audio_enabled->load());
    EXPECT_FALSE(state->monitor_choice());
    EXPECT_FALSE(file_exists(dir.file("settings.txt")));
}

// A line is trimmed and must then start with the exact key and equals sign; the value is trimmed
// too. So "audio= off " turns audio off, but "codec = hevc" matches no key. Values are
// case-sensitive: OFF leaves audio on. Of two codec lines the first wins, and an empty monitor
// means no choice.
TEST_F(ControlTest, SettingsParsingRules) {
    struct Case {
        const char* file;
        CodecChoice codec;
        bool audio;
        std::optional<std::string> monitor;
    };
    const Case cases[] = {
        {"codec=hevc\naudio=off\nmonitor=\\\\.\\DISPLAY2\n", CodecChoice::Hevc, false, "\\\\.\\DISPLAY2"},
        {"  codec=hevc  \n", CodecChoice::Hevc, true, std::nullopt},
        {"codec = hevc\n", CodecChoice::Auto, true, std::nullopt},
        {"codec=HEVC\n", CodecChoice::Auto, true, std::nullopt},
        {"codec=av1\r\naudio=OFF\r\n", CodecChoice::Av1, true, std::nullopt},
        {"codec=h264\ncodec=av1\n", CodecChoice::H264, true, std::nullopt},
        {"monitor=\n", CodecChoice::Auto, true, std::nullopt},
        {"audio=off", CodecChoice::Auto, false, std::nullopt},                      // no final line feed
        {"garbage\n\xFF\xFE\ncodec=av1\n", CodecChoice::Auto, true, std::nullopt},  // invalid UTF-8: nothing read
        {"codec=auto\naudio= off \n", CodecChoice::Auto, false, std::nullopt},
        {"\xE3\x80\x80monitor=DP-1\xC2\xA0\n", CodecChoice::Auto, true, "DP-1"},  // Unicode white space trimmed
    };
    for (const auto& c : cases) {
        write_text(dir.file("settings.txt"), c.file);
        // A new state for each file, so a key missing from it must yield its default and not the
        // value of the case before.
        const auto state = create();
        EXPECT_EQ(state->codec_choice.load(), c.codec) << c.file;
        EXPECT_EQ(state->audio_enabled->load(), c.audio) << c.file;
        EXPECT_EQ(state->monitor_choice(), c.monitor) << c.file;
    }
}

TEST_F(ControlTest, SaveSettingsWritesThreeLines) {
    const auto state = create();
    state->codec_choice = CodecChoice::Hevc;
    *state->audio_enabled = false;
    save_settings(*state);
    EXPECT_EQ(read_text(dir.file("settings.txt")), "codec=hevc\naudio=off\nmonitor=\n");
    state->codec_choice = CodecChoice::Av1;
    // Saves by itself, without save_settings(): the file then also holds the codec set just
    // before. It asks for a restart as well.
    state->set_monitor_choice("DP-1");
    EXPECT_EQ(read_text(dir.file("settings.txt")), "codec=av1\naudio=off\nmonitor=DP-1\n");
    EXPECT_TRUE(state->restart.load());
    // The second state has nothing but the file to learn the values from.
    const auto reloaded = create();
    EXPECT_EQ(reloaded->monitor_choice(), "DP-1");
    EXPECT_FALSE(reloaded->audio_enabled->load());
}

// A value that is none of the four words is auto when read, and is written back as "auto": what
// the session uses is what the file then says.
TEST_F(ControlTest, UnknownCodecValueReadsAndSavesAsAuto) {
    write_text(dir.file("settings.txt"), "codec=vp9\naudio=on\nmonitor=\n");
    const auto state = create();
    EXPECT_EQ(state->codec_choice.load(), CodecChoice::Auto);
    save_settings(*state);
    EXPECT_EQ(read_text(dir.file("settings.txt")), "codec=auto\naudio=on\nmonitor=\n");
}

#ifndef _WIN32
TEST_F(ControlTest, SettingsNeitherWaitOnAFifoNorWriteThroughALink) {
    ASSERT_EQ(::mkfifo(dir.file("settings.txt").c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer comes, so the call runs on its own thread,
    // where the test can time it.
    auto created = std::async(std::launch::async, [&] { return create(); });
    if (created.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "reading the settings waits on the FIFO";
        // Each reading of a setting opens the FIFO again: let every one of them go on.
        while (created.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            // With O_NONBLOCK this open fails if no reader is there, instead of blocking in turn.
            // If it succeeds, the close that follows gives the reader an end of file.
            const int writer = ::open(dir.file("settings.txt").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
    }
    const auto state = created.get();
    EXPECT_EQ(state->codec_choice.load(), CodecChoice::Auto);  // the defaults

    // The writer replaces the FIFO, and a link planted as its temporary is not followed.
    const std::string target = dir.file("elsewhere");
    write_text(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("settings.tmp").c_str()), 0);
    save_settings(*state);
    // Had the writer opened its temporary through the link, the settings would have replaced this
    // text.
    EXPECT_EQ(read_text(target), "kept");
    EXPECT_EQ(read_text(dir.file("settings.txt")), "codec=auto\naudio=on\nmonitor=\n");
}
#endif

#ifndef _WIN32
// A 2 GB settings.txt held the start for 20 s at 2.1 GB: it is refused by its size, with one
// log line, and the defaults apply.
TEST_F(ControlTest, AnOversizedSettingsFileIsRefusedByItsSizeWithOneLine) {
    {
        const int fd = ::open(dir.file("settings.txt").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The file begins with a valid line, so Auto below shows that not even its start was used.
        // The ftruncate call then extends it to 2 GiB without writing that much data.
        ASSERT_EQ(::pwrite(fd, "codec=hevc\n", 11, 0), 11);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
    }
    const auto state = create();
    EXPECT_EQ(state->codec_choice.load(), CodecChoice::Auto);
    const std::string log = read_text(dir.file("veilcast.log"));
    const std::string line =
        "settings: " + dir.file("settings.txt") + ": larger than 65536 bytes; the defaults apply\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last match are at the same place only if there is a single one.
    EXPECT_EQ(log.find("settings:"), log.rfind("settings:")) << "one line, not one per setting";

    // The largest accepted file is read.
    write_text(dir.file("settings.txt"), "codec=hevc\n" + std::string(65536 - 11, '#'));
    // The 11 bytes of the codec line and 65525 of filler make exactly 65536, so the limit itself
    // is still accepted.
    EXPECT_EQ(create()->codec_choice.load(), CodecChoice::Hevc);
}
#endif

// The folder is named but never made. The failed save must neither undo the choice in memory nor
// create the folder.
TEST_F(ControlTest, UnwritableDataDirectoryLosesSettingsSilently) {
    ScopedEnv gone("VEILCAST_DATA_DIR", dir.file("missing"));
    const auto state = create();
    state->set_monitor_choice("DP-1");
    EXPECT_EQ(state->monitor_choice(), "DP-1");  // still applies for this run
    EXPECT_FALSE(file_exists(dir.file("missing")));
}

// The generation rises by one when kind or text differs from the current status, so the repeated
// call leaves it at start + 1.
TEST_F(ControlTest, SetStatusBumpsOnlyOnChange) {
    const auto state = create();
    const auto start = state->generation.load();
    state->set_status(StatusKind::Neutral, "Waiting for the headset");
    state->set_status(StatusKind::Neutral, "Waiting for the headset");
    EXPECT_EQ(state->generation.load(), start + 1);
    state->set_status(StatusKind::Pairing, "Waiting for the headset");  // same text, new kind
    EXPECT_EQ(state->generation.load(), start + 2);
    EXPECT_EQ(state->status_kind.load(), 2);
    EXPECT_EQ(state->status_text(), "Waiting for the headset");
}

TEST_F(ControlTest, PairingWindowClosesAfterTwoMinutes) {
    const auto state = create();
    // Any instant will do as the start, because pairing_open() compares only with the time it is
    // given.
    const Instant t0{};
    EXPECT_FALSE(state->pairing_open(t0));
    state->open_pairing(t0);
    EXPECT_TRUE(state->pairing_open(t0 + std::chrono::seconds(119)));
    const auto before = state->generation.load();
    // This call does more than ask: at exactly 120 s it closes the window and raises the
    // generation. Asking again with the earlier t0 stays false and counts nothing further.
    EXPECT_FALSE(state->pairing_open(t0 + std::chrono::seconds(120)));
    EXPECT_EQ(state->generation.load(), before + 1);  // the expiry is noticed once
    EXPECT_FALSE(state->pairing_open(t0));            // the deadline was cleared
    EXPECT_EQ(state->generation.load(), before + 1);
}

TEST_F(ControlTest, PairingWindowClosesAtTheThirdAttempt) {
    const auto state = create();
    const Instant t0{};
    state->open_pairing(t0);
    // Set directly in place of real attempts. Two leave the window open; three close it even at
    // the instant it was opened.
    state->pairing_attempts = 2;
    EXPECT_TRUE(state->pairing_open(t0));
    state->pairing_attempts = 3;
    EXPECT_FALSE(state->pairing_open(t0));
    state->open_pairing(t0);  // reopening resets the attempts
    EXPECT_EQ(state->pairing_attempts.load(), 0u);
    EXPECT_TRUE(state->pairing_open(t0));
    const auto before = state->generation.load();
    state->cancel_pairing();
    EXPECT_EQ(state->generation.load(), before + 1);
    EXPECT_FALSE(state->pairing_open(t0));
}

}  // namespace veilcast
