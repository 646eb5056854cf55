// The portal's screen-cast session against a scripted portal on a private bus: what it asks
// for (the cursor, the kept choice), the restore token it keeps and replaces, and the ends a
// session meets: a refused dialog, a portal that closes the session, one that never answers,
// a desktop without ScreenCast.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_screencast_portal.hpp"
#include "platform/linux/portal_screencast.hpp"
#include "platform/linux/portal_token.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::FakePortalScript;
using test::FakeScreenCastPortal;

// Opens ScreenCastSession against a scripted portal on a dbus-daemon of the test's own, then
// compares three things: the requests the portal saw, the token left on disk, and the error text.
// The portal is put on the bus before open(), and its script can be replaced while it runs, so one
// test can follow several sessions in a row. The token file in data_ is what links those sessions:
// one saves it, the next hands it back.
class PortalScreenCastTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string socket = bus_dir_.file("bus");
        bus_address_ = "unix:path=" + socket;
        bus_ = std::make_unique<test::ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + bus_address_});
        // Connecting before the daemon has made its socket would fail, so this waits up to about 2
        // s in steps of 10 ms.
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(socket)) << "dbus-daemon did not start";
    }

    std::unique_ptr<FakeScreenCastPortal> portal(FakePortalScript script = {}) {
        auto fake = std::make_unique<FakeScreenCastPortal>(bus_address_, std::move(script));
        EXPECT_TRUE(fake->ok()) << fake->error();
        return fake;
    }

    // With keep_tokens false the session gets no token file at all, which differs from an empty
    // one: nothing is saved afterwards either. The second of the two options is the limit for the
    // answer to Start.
    Result<std::unique_ptr<ScreenCastSession>> open(bool keep_tokens = true,
                                                    ScreenCastOptions options = {2000ms, 2000ms}) {
        auto bus = DbusConnection::open(bus_address_);
        if (!bus) return std::move(bus).take_error();
        std::optional<PortalTokenFile> tokens;
        if (keep_tokens) tokens.emplace(data_.path());
        return ScreenCastSession::open(std::move(*bus), std::move(tokens), options);
    }

    // Reads the file anew on each call, so it shows what is on disk and not what a session
    // remembers.
    std::optional<std::string> kept() { return PortalTokenFile(data_.path()).load(); }

    test::TempDir bus_dir_;
    test::TempDir data_;
    std::string bus_address_;
    std::unique_ptr<test::ChildProcess> bus_;
};

TEST_F(PortalScreenCastTest, TheChoiceIsKeptOwnerOnlyHandedBackAndReplacedByTheNextToken) {
    auto fake = portal();
    {
        // The scope ends the session, because its closing call to the portal is checked right
        // after.
        auto session = open();
        ASSERT_TRUE(session.ok()) << session.error().message;
        EXPECT_EQ((*session)->stream().node_id, 42u);
        EXPECT_EQ((*session)->stream().width, 1280);
        const auto seen = fake->seen();
        EXPECT_EQ(seen.persist_mode, 2u) << "until revoked";
        EXPECT_FALSE(seen.restore_token) << "nothing kept yet";
        EXPECT_EQ(seen.starts, 1);
    }
    EXPECT_TRUE(fake->seen().closed_by_client) << "the session is closed at the end";
    EXPECT_EQ(kept(), "token-1");
    struct stat info {};
    ASSERT_EQ(::stat(PortalTokenFile(data_.path()).path().c_str(), &info), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The same portal goes on with a new script, so the next Start answers with another token. The
    // session must send the old one and then keep the new one.
    fake->set_script(FakePortalScript{.restore_token = "token-2"});
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().message;
    EXPECT_EQ(fake->seen().restore_token, "token-1") << "the kept choice is handed back";
    EXPECT_EQ(kept(), "token-2") << "and replaced by the new one";
}

TEST_F(PortalScreenCastTest, ARefusedDialogIsOneAskAndItsText) {
    // Response 1 means the user cancelled, response 2 that the request ended in another way. The
    // first gets a text of its own, the second is reported with its number.
    auto fake = portal({.start_response = 1});
    auto session = open();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message, "screen sharing was refused in the desktop's dialog");
    EXPECT_EQ(fake->seen().starts, 1) << "the user is asked once";
    // A refused start must leave no token behind, or the next session would present a choice that
    // nobody made.
    EXPECT_FALSE(kept());

    fake->set_script({.start_response = 2});
    auto failed = open();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "the desktop portal could not start the screen sharing (Start answered 2)");
}

TEST_F(PortalScreenCastTest, APortalThatClosesTheSessionIsSeen) {
    auto fake = portal();
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().message;
    EXPECT_FALSE((*session)->closed());
    fake->close_session();
    bool closed = false;
    // The news of the closing travels over the bus, so closed() turns true a little later; the
    // loop allows about 2 s.
    for (int i = 0; i < 200 && !closed; ++i) {
        closed = (*session)->closed();
        if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
}

TEST_F(PortalScreenCastTest, AStartThatNeverAnswersTimesOut) {
    auto fake = portal({.answer_start = false});
    const auto before = std::chrono::steady_clock::now();
    // Only the limit for Start is shortened. Ending in under 2 s shows that this limit was applied
    // and not the longer one for the other calls.
    auto session = open(true, ScreenCastOptions{2000ms, 300ms});
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message, "the desktop portal did not answer Start within 0.3 s");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(PortalScreenCastTest, WithoutScreenCastOrWithoutAPortalTheTextSaysSo) {
    {
        // Here a portal is on the bus but does not offer ScreenCast. It leaves the bus at the end
        // of the block, and the second open() meets no portal at all; both texts begin alike.
        auto fake = portal({.screencast = false});
        auto session = open();
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().message.rfind("the desktop portal has no ScreenCast", 0), 0u)
            << session.error().message;
    }
    auto session = open();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message.rfind("the desktop portal has no ScreenCast", 0), 0u) << session.error().message;
}

// The cursor as metadata where offered, else embedded; a portal before version 4 keeps nothing.
TEST_F(PortalScreenCastTest, TheCursorModeAndTheKeptChoiceFollowWhatThePortalOffers) {
    // What the portal offers (version and cursor_modes) and what has to follow. An empty `asked`
    // means that the request carried no cursor mode at all.
    struct Case {
        std::uint32_t version;
        std::uint32_t cursor_modes;
        std::optional<std::uint32_t> asked;
        bool metadata;
        bool persisted;
    };
    // Mode bits are 1 hidden, 2 embedded, 4 metadata. All three offered (7) gives 4, and 3 gives
    // 2. With 1 alone there is nothing to ask for, and version 1 is too old for the option,
    // whatever its modes say.
    const Case cases[] = {
        {4, 7, 4, true, true},
        {4, 3, 2, false, true},
        {3, 1, std::nullopt, false, false},
        {1, 7, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        auto fake = portal({.version = c.version, .cursor_modes = c.cursor_modes});
        auto session = open();
        ASSERT_TRUE(session.ok()) << session.error().message;
        const auto seen = fake->seen();
        EXPECT_EQ(seen.cursor_mode, c.asked) << "version " << c.version << ", modes " << c.cursor_modes;
        EXPECT_EQ((*session)->cursor_metadata(), c.metadata);
        EXPECT_EQ(seen.persist_mode.has_value(), c.persisted);
        // Replacing the session with an error ends it while its portal is still there. Then the
        // portal leaves the bus, so that the next case can put up its own.
        session = make_error("closed");
        fake.reset();
        // A token kept by one case would be handed back in the next one, so each case starts
        // without the file.
        std::filesystem::remove(PortalTokenFile(data_.path()).path());
    }
}

TEST_F(PortalScreenCastTest, ThePipeWireRemoteIsADescriptor) {
    auto fake = portal();
    auto session = open(false);
    ASSERT_TRUE(session.ok()) << session.error().message;
    auto fd = (*session)->open_pipewire_remote();
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    EXPECT_GE(fd->get(), 0);
    EXPECT_FALSE(kept()) << "nothing kept without a token file";
}

}  // namespace
}  // namespace veilcast
