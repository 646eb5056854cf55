/*
 * Checks the log's line format, its rotation by size, its behaviour when files cannot be written
 * and its appends from several threads, all on real files in temporary directories. log_line finds
 * its directory through VEILCAST_DATA_DIR and puts a timestamp before the text; append_log_file is
 * given the directory and writes the text as it stands plus a newline. The size tests use the
 * second, so they can count bytes exactly.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;

TEST(Log, LineFormat) {
    EXPECT_EQ(format_log_line(LocalTime{2025, 3, 7, 9, 5, 2}, "audio: started"), "2025-03-07 09:05:02 audio: started");
}

TEST(Log, FreshDirectoryGetsOneLine) {
    TempDir dir;
    ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    log_line("first");
    const std::string contents = read_text(dir.file("veilcast.log"));
    // 19 characters of timestamp and a space make 20, "first" makes 5 and the newline 1. The time
    // itself is the clock's, so just its length and two separators are checked.
    ASSERT_EQ(contents.size(), 20u + 5u + 1u);
    EXPECT_EQ(contents.substr(19), " first\n");
    EXPECT_EQ(contents[4], '-');
    EXPECT_EQ(contents[13], ':');
}

class LogRotation : public ::testing::Test {
protected:
    // The newline counts towards `bytes`, so the file has exactly that size. `bytes` must be at
    // least 1: zero would wrap around in the subtraction.
    void fill_log(std::size_t bytes) { test::write_text(dir.file("veilcast.log"), std::string(bytes - 1, 'x') + "\n"); }
    TempDir dir;
};

TEST_F(LogRotation, ExactlyAtThresholdIsKept) {
    fill_log(1000000);
    append_log_file(dir.path(), "next");
    // The size is compared before the append: 1000000 bytes are not over the threshold, so
    // "next\n" still goes into the same file and takes it to 1000005.
    EXPECT_EQ(file_size(dir.file("veilcast.log")), 1000000u + 5u);
    EXPECT_FALSE(file_exists(dir.file("veilcast.old.log")));
}

TEST_F(LogRotation, AboveThresholdRotatesAndReplacesOldLog) {
    test::write_text(dir.file("veilcast.old.log"), "older\n");
    fill_log(1000001);
    append_log_file(dir.path(), "next");
    EXPECT_EQ(read_text(dir.file("veilcast.log")), "next\n");
    // The size tells which log this is: the 6 bytes of "older\n" are gone and the full log has
    // taken their place.
    EXPECT_EQ(file_size(dir.file("veilcast.old.log")), 1000001u);
}

// Something that is not a file at the old log's place (a directory) makes the rename fail:
// the log starts again in place with one line saying so, instead of growing without bound.
TEST_F(LogRotation, ARotationThatCannotRenameStartsTheLogAgainWithOneLine) {
    ASSERT_TRUE(create_directories(dir.file("veilcast.old.log"), Privacy::OwnerOnly));
    fill_log(1000001);
    // A fixed time makes the timestamp of the failure line predictable.
    append_log_file(dir.path(), "next", LocalTime{2026, 1, 2, 3, 4, 5});
    const std::string contents = read_text(dir.file("veilcast.log"));
    const std::string head =
        "2026-01-02 03:04:05 log: cannot rotate veilcast.log: " + dir.file("veilcast.old.log") + ": ";
    // rfind from position 0 matches at the start alone. The system's own error text follows this
    // head and differs between platforms, so the test pins just what stands before and after it.
    EXPECT_EQ(contents.rfind(head, 0), 0u) << contents.substr(0, 200);
    const std::string tail = "; the log starts again\nnext\n";
    ASSERT_GE(contents.size(), tail.size());
    EXPECT_EQ(contents.substr(contents.size() - tail.size()), tail);
    EXPECT_LT(contents.size(), 1000u);
    EXPECT_TRUE(file_exists(dir.file("veilcast.old.log")));

    // Below the threshold again: plain appends follow.
    append_log_file(dir.path(), "after");
    EXPECT_EQ(read_text(dir.file("veilcast.log")), contents + "after\n");
}

TEST(Log, MissingDirectoryWritesNoFileAndDoesNotFail) {
    TempDir dir;
    const std::string gone = dir.file("erased");
    ScopedEnv data("VEILCAST_DATA_DIR", gone);
    log_line("nowhere");
    // The missing directory is not created on the way either.
    EXPECT_FALSE(file_exists(gone));
}

TEST(Log, ConcurrentLinesNeverSplit) {
    if (test::running_under_wine()) {
        GTEST_SKIP() << "Wine 8 does not make FILE_APPEND_DATA writes atomic across handles";
    }
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread repeats its own letter, 'a' to 'h', so bytes from two threads inside one
            // line can be told apart.
            const std::string line = std::string(100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) append_log_file(dir.path(), line);
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string contents = read_text(dir.file("veilcast.log"));
    ASSERT_EQ(contents.size(), static_cast<std::size_t>(kThreads * kLines * 101));
    for (std::size_t at = 0; at < contents.size(); at += 101) {
        ASSERT_EQ(contents[at + 100], '\n') << "line starting at " << at;
        // The search starts at the line's first letter and must stop at its newline, 100 bytes on.
        // A foreign letter would stop it earlier.
        ASSERT_EQ(contents.find_first_not_of(contents[at], at), at + 100) << "line starting at " << at;
    }
}

}  // namespace veilcast
