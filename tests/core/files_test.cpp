#include "core/files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace veilcast {

using test::read_text;
using test::TempDir;

TEST(Files, WriteReadReplaceRemove) {
    TempDir dir;
    const std::string a = dir.file("a.txt");
    const std::string b = dir.file("b.txt");
    ASSERT_TRUE(write_file(a, as_bytes("new"), Privacy::Default));
    ASSERT_TRUE(write_file(b, as_bytes("old contents"), Privacy::Default));
    EXPECT_EQ(file_size(b), 12u);
    ASSERT_TRUE(replace_file(a, b));
    EXPECT_FALSE(file_exists(a));
    EXPECT_EQ(read_text(b), "new");
    ASSERT_TRUE(remove_file(b));
    EXPECT_FALSE(file_exists(b));
    EXPECT_FALSE(file_size(b));
}

TEST(Files, ErrorsNameThePath) {
    TempDir dir;
    const std::string missing = dir.file("missing.bin");
    const auto read = read_file(missing);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message.rfind(missing + ": ", 0), 0u) << read.error().message;
    EXPECT_FALSE(append_to_file(path_join(missing, "x.log"), "line\n", Privacy::Default));
}

TEST(Files, AppendAddsWholeRecords) {
    TempDir dir;
    const std::string log = dir.file("x.log");
    ASSERT_TRUE(append_to_file(log, "one\n", Privacy::Default));
    ASSERT_TRUE(append_to_file(log, "two\n", Privacy::Default));
    EXPECT_EQ(read_text(log), "one\ntwo\n");
}

TEST(Files, CreateDirectoriesMakesParentsAndAcceptsExisting) {
    TempDir dir;
    const std::string deep = path_join(path_join(dir.path(), "a"), "b");
    ASSERT_TRUE(create_directories(deep, Privacy::OwnerOnly));
    ASSERT_TRUE(create_directories(deep, Privacy::OwnerOnly));
    ASSERT_TRUE(write_file(path_join(deep, "f"), as_bytes("x"), Privacy::OwnerOnly));
    // A file in the way is an error, not a success.
    EXPECT_FALSE(create_directories(path_join(deep, "f"), Privacy::OwnerOnly));
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(deep.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path_join(deep, "f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

}  // namespace veilcast
