// The pinned installer's checks, the --gamepad-check verdict and the installer's texts.
#include "app/gamepad_installer.hpp"

#include <gtest/gtest.h>

namespace veilcast {
namespace {

TEST(GamepadInstaller, PinnedSourceIsTheOfficialRelease) {
    const InstallerSource& pinned = pinned_installer();
    EXPECT_EQ(pinned.host, "github.com");
    EXPECT_EQ(pinned.port, 443);
    EXPECT_TRUE(pinned.secure);
    EXPECT_EQ(pinned.path, "/nefarius/ViGEmBus/releases/download/v1.22.0/ViGEmBus_1.22.0_x64_x86_arm64.exe");
    // Ties the download path to the local file name, so changing the release in one place only
    // fails here.
    EXPECT_TRUE(pinned.path.ends_with(std::string("/") + std::string(kInstallerFileName)));
    EXPECT_EQ(pinned.size, 6278576u);
    // Samples the first and last byte of the digest, not the 30 between them.
    EXPECT_EQ(pinned.sha256[0], 0x89);
    EXPECT_EQ(pinned.sha256[31], 0x6a);
}

TEST(GamepadInstaller, OnlyTheExactBytesMatch) {
    const Bytes good = {1, 2, 3, 4, 5};
    InstallerSource source;
    source.size = good.size();
    source.sha256 = *sha256({good});
    EXPECT_EQ(check_installer(good, source), InstallerCheck::Match);
    Bytes flipped = good;
    // Turns the last byte from 5 into 4. The length stays the same, so only the digest can tell
    // the difference.
    flipped[4] ^= 1;
    EXPECT_EQ(check_installer(flipped, source), InstallerCheck::Mismatch);
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(check_installer(longer, source), InstallerCheck::Mismatch);
    // Right digest, wrong pinned size: still refused.
    source.size = 6;
    EXPECT_EQ(check_installer(good, source), InstallerCheck::Mismatch);

    source.size = good.size();
    EXPECT_EQ(*gamepad_check_verdict(good, source, false),
              "installer OK (5 bytes, SHA-256 pinned), driver not installed");
    EXPECT_EQ(*gamepad_check_verdict(good, source, true), "installer OK (5 bytes, SHA-256 pinned), driver installed");
    // The refusal reports the 6 bytes received, not the 5 expected, and an installed driver does
    // not turn it into a success.
    const auto refused = gamepad_check_verdict(longer, source, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "MISMATCH: 6 bytes, SHA-256 differs from the audited installer");
}

TEST(GamepadInstaller, EveryTextExistsInBothLanguages) {
    // Relies on the enumerators running from 0 without gaps and on DoneDriverAbsent being the
    // last. A text added after it would go unchecked until this bound moves.
    for (int id = 0; id <= static_cast<int>(InstallerText::DoneDriverAbsent); ++id) {
        const auto english = installer_text(static_cast<InstallerText>(id), Lang::English);
        const auto french = installer_text(static_cast<InstallerText>(id), Lang::French);
        EXPECT_FALSE(english.empty()) << id;
        EXPECT_FALSE(french.empty()) << id;
        EXPECT_NE(english, french) << id;
        // A placeholder must be in both languages or in neither, otherwise one of them would drop
        // the inserted detail. Their number is not compared.
        EXPECT_EQ(english.find("{}") == std::string_view::npos, french.find("{}") == std::string_view::npos) << id;
    }
    EXPECT_EQ(installer_text(InstallerText::TitleFailure, Lang::French), "Pilote manette non installé");
    EXPECT_EQ(installer_text(InstallerText::SendFailed, Lang::French), "envoi : {}");
    EXPECT_EQ(installer_text(InstallerText::Cancelled, Lang::English), "installation cancelled");
}

}  // namespace
}  // namespace veilcast
