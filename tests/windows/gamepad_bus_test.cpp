// The real bus lookup and opening: Wine has no bus driver, so the lookup finds nothing and the
// manager takes its driver-missing path for real.
#include "platform/windows/gamepad_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "peripherals/gamepad.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

// Takes the driver-missing path twice: directly through the bus lookup and opening, and through
// the gamepad manager that uses them. The fixture points the data directory at a temporary one, so
// the log read at the end holds this test's lines alone. Matches may overlap here, as the search
// goes on one character after each hit.
int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class GamepadBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Under Wine the lookup is not called here, so a lookup that wrongly finds a driver fails
        // the test instead of skipping it.
        if (!test::running_under_wine() && driver_installed()) GTEST_SKIP() << "the bus driver is installed here";
    }
    test::TempDir dir;
    test::ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
};

TEST_F(GamepadBusTest, LookupFindsNoBusAndOpeningAMissingDeviceFails) {
    auto driver = create_bus_driver();
    EXPECT_EQ(driver->find_bus(), std::nullopt);
    EXPECT_FALSE(driver_installed());

    auto opened = driver->open_bus("\\\\?\\root#system#0001#{96e42b22-f5e9-42f8-b043-ed0f932f014f}");
    ASSERT_FALSE(opened.ok());
    // The step tells a device that cannot be opened from a failure later in the opening.
    EXPECT_EQ(opened.error().step, BusOpenError::Step::OpenFile);
    EXPECT_NE(opened.error().system_text.find("CreateFileW: "), std::string::npos) << opened.error().system_text;
}

TEST_F(GamepadBusTest, GamepadStatesWithoutTheDriverRaiseTheFlagAndLogOnce) {
    auto driver_missing = std::make_shared<std::atomic<bool>>(false);
    int rumbles = 0;
    auto gamepads = make_gamepad_manager([&](const RumbleMessage&) { ++rumbles; }, driver_missing);
    GamepadMessage state;
    state.flags = kGamepadConnected;
    state.report[0] = 0x00;
    state.report[1] = 0x10;  // A
    gamepads->on_gamepad(state);
    EXPECT_TRUE(driver_missing->load());
    EXPECT_FALSE(gamepads->plugged());
    // Changes the report, so the second message is a new state and not a repeat of the first.
    state.report[2] = 255;
    gamepads->on_gamepad(state);  // within the retry pause: nothing tried, nothing logged
    gamepads->unplug_all();
    // The manager is destroyed before the log is read, so lines written while it shuts down would
    // be counted too.
    gamepads.reset();
    EXPECT_EQ(rumbles, 0);
    const std::string log = test::read_text(dir.file("veilcast.log"));
    EXPECT_EQ(occurrences(log, "gamepad: headset sends a gamepad but ViGEmBus driver not installed"), 1) << log;
    EXPECT_EQ(occurrences(log, "\n"), 1) << log;  // nothing else was logged
}

}  // namespace
}  // namespace veilcast
