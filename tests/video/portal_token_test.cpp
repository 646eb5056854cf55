// The kept screen choice: an owner-only file in the data directory, made when missing,
// replaced whole, refused when it holds no usable token.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/portal_token.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

// Checks PortalTokenFile on real files in a temporary directory: what save() writes and with which
// permissions, and what load() takes or turns away.
std::uint32_t mode_of(const std::string& path) {
    struct stat info {};
    // 0xFFFF can't come out of the 0777 mask, so a file that is not there never passes for one
    // with the expected mode.
    if (::stat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 0777;
}

TEST(PortalTokenTest, ATokenIsKeptOwnerOnlyInANewDirectoryAndReplacedWhole) {
    test::TempDir root;
    const std::string dir = root.file("data");
    PortalTokenFile file(dir);
    EXPECT_FALSE(file.load()) << "nothing kept yet";
    ASSERT_TRUE(file.save("abcd-1234").ok());
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file.path()), 0600u);
    EXPECT_EQ(test::read_text(file.path()), "abcd-1234\n");
    EXPECT_EQ(file.load(), "abcd-1234");
    // The second token is shorter, so writing over the old text in place would leave its tail
    // behind.
    ASSERT_TRUE(file.save("x").ok());
    EXPECT_EQ(file.load(), "x");
    EXPECT_EQ(test::read_text(file.path()), "x\n");
}

TEST(PortalTokenTest, AFileOthersCouldReadIsMadeOwnerOnlyBeforeUse) {
    test::TempDir dir;
    PortalTokenFile file(dir.path());
    test::write_text(file.path(), "kept\n");
    // Set explicitly, because the mode of a new file depends on the umask.
    ASSERT_EQ(::chmod(file.path().c_str(), 0644), 0);
    EXPECT_EQ(file.load(), "kept");
    EXPECT_EQ(mode_of(file.path()), 0600u);
}

TEST(PortalTokenTest, OnlyPrintableTokensUpTo1024BytesAreKeptOrUsed) {
    test::TempDir dir;
    PortalTokenFile file(dir.path());
    const std::string longest(1024, 'a');
    for (const std::string& bad : {std::string(), std::string("two words"), std::string("tab\there"),
                                   std::string("caf\xC3\xA9"), longest + "a"}) {
        EXPECT_FALSE(usable_portal_token(bad)) << bad;
        EXPECT_FALSE(file.save(bad).ok()) << bad;
        // Written past save(), which refuses these tokens, so that load() has to refuse them by
        // itself.
        test::write_text(file.path(), bad + "\n");
        EXPECT_FALSE(file.load()) << bad;
    }
    EXPECT_TRUE(usable_portal_token(longest));
    // A CR LF line ending is cut off before the token is judged.
    test::write_text(file.path(), "windows-line\r\n");
    EXPECT_EQ(file.load(), "windows-line");
}

}  // namespace
}  // namespace veilcast
