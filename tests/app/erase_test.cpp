/*
 * Checks that erasing the program data empties the headset store in memory as well as removing the
 * files on disk. Each test points VEILCAST_DATA_DIR at a temporary directory before it builds the
 * state, because load() takes no path.
 */
#include "app/erase.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "net/devices.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

std::shared_ptr<ControlState> state_with_a_headset() {
    auto store = load();
    EXPECT_TRUE(store);
    EXPECT_TRUE(add(*store, "Quest 3", PairingKey{}));
    return ControlState::create(std::move(*store), PairingPrompt{});
}

}  // namespace

TEST(Erase, RemovesEveryFileOfTheProgramAndTheDirectory) {
    test::TempDir parent;
    // A directory inside the temporary one, so its own removal can be checked while the parent
    // stays.
    const std::string dir = parent.file("veilcast");
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir);
    auto state = state_with_a_headset();
    for (const char* name :
         {"settings.txt", "veilcast.log", "veilcast.old.log", "veilcast.lock", "portal-screencast.token"}) {
        test::write_text(path_join(dir, name), "x");
    }
    ASSERT_TRUE(create_directories(path_join(dir, "driver"), Privacy::OwnerOnly));
    test::write_text(path_join(path_join(dir, "driver"), "setup.msi"), "x");

    erase_program_data(*state, dir);
    EXPECT_FALSE(file_exists(dir));
    // The live state must forget the headset too, not just lose its file.
    EXPECT_TRUE(state->with_store([](const HeadsetStore& store) { return store.headsets.empty(); }));
}

TEST(Erase, LeavesFilesItDidNotCreate) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    auto state = state_with_a_headset();
    test::write_text(dir.file("veilcast.log"), "x");
    // One unknown file is enough to keep the directory, while the program's own files still go.
    test::write_text(dir.file("notes.txt"), "mine");

    erase_program_data(*state, dir.path());
    EXPECT_FALSE(file_exists(dir.file("devices.dat")));
    EXPECT_FALSE(file_exists(dir.file("veilcast.log")));
    EXPECT_EQ(test::read_text(dir.file("notes.txt")), "mine");
}

}  // namespace veilcast
