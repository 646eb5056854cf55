// The tray's timer and commands against a shell that records what the platform was asked to do.
#include "app/tray_controller.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "core/files.hpp"
#include "core/format.hpp"
#include "net/devices.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

// Requests that act or ask are appended to events in the order they arrive, and tests mostly
// compare the whole list, so an extra, missing or misplaced call fails. Plain queries such as
// driver_present and list_monitors leave no event. The public fields hold the answers a test wants
// the platform to give.
class RecordingShell : public TrayShell {
public:
    std::vector<std::string> events;
    std::vector<Balloon> balloons;
    // The answers start as refusals, so a test has to opt in to a passing rule, a Yes or a
    // confirmed erase.
    bool rule_ok = false;
    bool answer_yes = false;
    bool erase_confirmed = false;
    bool autostart = false;
    // Called while a question is open, to let a test change the state between the asking and the
    // answer.
    std::function<void()> during_question;
    Result<std::vector<MonitorInfo>> monitors = std::vector<MonitorInfo>{};

    void update_tray_icon(IconAction action, const std::optional<Balloon>& balloon) override {
        // Indexed by the value of the action, so the names must stay in the order of IconAction.
        static const char* names[] = {"add", "modify", "delete"};
        events.push_back(std::string("icon ") + names[static_cast<int>(action)] + (balloon ? " balloon" : ""));
        // The event only marks that a balloon came along; its title and text are kept here, which
        // lets tests check order and wording separately.
        if (balloon) balloons.push_back(*balloon);
    }
    void end_loop() override { events.push_back("end loop"); }
    bool firewall_rule_ok(std::uint16_t port) override {
        events.push_back(format("check {}", port));
        return rule_ok;
    }
    void firewall_prompt(std::uint16_t port) override { events.push_back(format("prompt {}", port)); }
    bool ask_yes_no(const std::string& question) override {
        events.push_back("ask " + question);
        // Runs after the question is recorded and before the answer is given, as changes from
        // elsewhere could while a dialog waits.
        if (during_question) during_question();
        return answer_yes;
    }
    bool ask_install_driver(const std::string&) override {
        events.push_back("ask driver");
        return answer_yes;
    }
    void start_installer() override { events.push_back("installer"); }
    bool driver_present() override { return false; }
    bool autostart_enabled() override { return autostart; }
    void toggle_autostart() override { events.push_back("toggle autostart"); }
    void open_log() override { events.push_back("open log"); }
    bool erase_user_data(bool firewall_ok) override {
        events.push_back(format("erase firewall={}", firewall_ok));
        return erase_confirmed;
    }
    Result<std::vector<MonitorInfo>> list_monitors() override { return monitors; }
    // What the elevated copy's end gives: handed out once, as the platform does.
    std::optional<std::uint32_t> elevated_exit;
    std::optional<std::uint32_t> firewall_add_exit_code() override {
        // The exchange leaves the field empty, so the next tick sees no ended copy and cannot
        // report the same one twice.
        return std::exchange(elevated_exit, std::nullopt);
    }
};

// The monitors share one rectangle; the name is what tells them apart and what ends up in the
// settings.
MonitorInfo monitor(std::string name) {
    MonitorInfo info;
    info.name = std::move(name);
    info.rect = {0, 0, 1920, 1080};
    return info;
}

// Uses a real ControlState and a real store in a temporary directory; only the platform is
// replaced. The controller works on the shell member itself, which is why tests can change its
// answers after SetUp. tray is declared after shell and state so that it is destroyed before them.
class TrayControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reads from the data directory set by the data member, which is still empty here. The two
        // headsets are added in this order, so position 0 is Quest 3 and position 1 is Quest Pro.
        // A failed ASSERT in SetUp keeps the test body from running.
        auto store = load();
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE(add(*store, "Quest 3", PairingKey{}));
        ASSERT_TRUE(add(*store, "Quest Pro", PairingKey{}));
        state = ControlState::create(std::move(*store), PairingPrompt{});
        tray = std::make_unique<TrayController>(state, shell, 47800, false, Lang::English);
    }
    std::vector<std::string> headset_names() {
        // The names are copied inside the callback, so the caller holds no reference into the
        // store afterwards.
        return state->with_store([](const HeadsetStore& store) {
            std::vector<std::string> names;
            for (const auto& headset : store.headsets) names.push_back(headset.name);
            return names;
        });
    }
    std::string settings() const { return test::read_text(dir.file("settings.txt")); }

    test::TempDir dir;
    test::ScopedEnv data{"VEILCAST_DATA_DIR", dir.path()};
    RecordingShell shell;
    std::shared_ptr<ControlState> state;
    std::unique_ptr<TrayController> tray;
    Instant t0 = now();
};

}  // namespace

TEST_F(TrayControllerTest, TimerStepsInOrder) {
    shell.rule_ok = true;
    // Only one posted balloon is kept between ticks: the second call replaces this one, which must
    // not show up below.
    tray->post_balloon({"old", "replaced before the tick"});
    tray->post_balloon({"Driver", "installed"});
    state->driver_missing->store(true);
    state->bump();
    state->quit.store(true);
    tray->on_timer();
    // In order: the rule check, its success balloon, the posted balloon, the gamepad hint, the
    // icon refresh for the bumped generation and the end of the loop because quit is set.
    EXPECT_EQ(shell.events, (std::vector<std::string>{"check 47800", "icon modify balloon", "icon modify balloon",
                                                      "icon modify balloon", "icon modify", "end loop"}));
    EXPECT_EQ(shell.balloons, (std::vector<Balloon>{{"Firewall allowed", "The headset can now reach this PC."},
                                                    {"Driver", "installed"},
                                                    {"Gamepad detected in the headset",
                                                     "Right-click this icon > \"Install the gamepad driver…\"."}}));
    // Once the rule passed it is not asked again; the hint and the balloon are not repeated;
    // an unchanged generation leaves the icon alone.
    shell.events.clear();
    // Left set, quit would ask for the end of the loop again on this tick.
    state->quit.store(false);
    tray->on_timer();
    EXPECT_TRUE(shell.events.empty());
    EXPECT_TRUE(tray->firewall_ok.load());
}

TEST_F(TrayControllerTest, ASessionErrorShowsOnceUntilAnotherErrorOrAConnection) {
    const Balloon port_taken{"veilcast cannot stream", "UDP port 47800 unavailable"};
    const Balloon no_encoder{"veilcast cannot stream", "no usable encoder"};
    // With the rule already passed the timer skips its check, so the balloons below come from the
    // session errors alone.
    tray->firewall_ok.store(true);
    state->set_error_status("UDP port 47800 unavailable");
    tray->on_timer();
    // The service's retries set the same text again: no balloon for them.
    state->set_error_status("UDP port 47800 unavailable");
    tray->on_timer();
    // A tick without any new status in between must not repeat the balloon either.
    tray->on_timer();
    EXPECT_EQ(shell.balloons, (std::vector<Balloon>{port_taken}));
    // A different error shows; going back to the first one is new again.
    state->set_error_status("no usable encoder");
    tray->on_timer();
    state->set_error_status("UDP port 47800 unavailable");
    tray->on_timer();
    EXPECT_EQ(shell.balloons, (std::vector<Balloon>{port_taken, no_encoder, port_taken}));
    // A status that is not an error (waiting) leaves the memory: the same error is a repeat.
    state->set_status(StatusKind::Neutral, "Waiting for the headset");
    tray->on_timer();
    state->set_error_status("UDP port 47800 unavailable");
    tray->on_timer();
    EXPECT_EQ(shell.balloons.size(), 3u);
    // After a headset was connected, the same error is news.
    state->set_status(StatusKind::Connected, "Connected: Quest 3 (HEVC)");
    tray->on_timer();
    state->set_error_status("UDP port 47800 unavailable");
    tray->on_timer();
    EXPECT_EQ(shell.balloons, (std::vector<Balloon>{port_taken, no_encoder, port_taken, port_taken}));
    EXPECT_EQ(state->status_text(), "UDP port 47800 unavailable");  // the tooltip and menu still show it
}

TEST_F(TrayControllerTest, AnElevatedCopyThatEndsWithoutTheRuleShowsWhy) {
    const Balloon failed{"Firewall rule not added",
                         "The headset still cannot reach this PC; the reason is in the log."};
    // Still running: nothing; then it ends with the firewall's error and no rule.
    tray->on_timer();
    shell.elevated_exit = 1;
    tray->on_timer();
    // The exit code was handed out on the tick before, so this one has nothing to report.
    tray->on_timer();
    EXPECT_EQ(shell.balloons, (std::vector<Balloon>{failed}));
    // An elevated copy that added the rule: the rule's balloon only.
    shell.balloons.clear();
    shell.rule_ok = true;
    // The rule passes on the same tick that delivers the exit code, and the user must see one
    // balloon, not two.
    shell.elevated_exit = 0;
    tray->on_timer();
    EXPECT_EQ(shell.balloons, (std::vector<Balloon>{{"Firewall allowed", "The headset can now reach this PC."}}));
    // Even a copy that said success is a failure when the rule still does not pass.
    shell.balloons.clear();
    shell.rule_ok = false;
    // The tick above set this flag, and a rule that has passed is not checked again. Clearing it
    // makes the controller ask once more and get the refusal.
    tray->firewall_ok.store(false);
    shell.elevated_exit = 0;
    tray->on_timer();
    EXPECT_EQ(shell.balloons, (std::vector<Balloon>{failed}));
}

TEST_F(TrayControllerTest, BlockedFirewallIsCheckedOnEveryTick) {
    tray->on_timer();
    tray->on_timer();
    // A failed check shows nothing by itself: two ticks give two checks and no icon event.
    EXPECT_EQ(shell.events, (std::vector<std::string>{"check 47800", "check 47800"}));
    EXPECT_FALSE(tray->firewall_ok.load());
}

TEST_F(TrayControllerTest, PairPromptsForTheFirewallFirstThenTogglesPairing) {
    // Kept so that the test counts changes and does not depend on the starting value.
    const std::uint32_t generation = state->generation.load();
    // The time is passed in, so the pairing window is judged at the fixed t0 and not by how long
    // the test takes.
    tray->run_command(tray_command::kPair, t0);
    EXPECT_EQ(shell.events, (std::vector<std::string>{"prompt 47800", "icon modify balloon"}));
    EXPECT_EQ(shell.balloons.back(),
              (Balloon{"Pairing open (2 min)", "In the headset, bring up the PC screen from the Objects menu."}));
    EXPECT_TRUE(state->pairing_open(t0));
    // The label is built from the state when the menu is asked for. The entry is found by
    // position, so a new item above it moves this index.
    EXPECT_TRUE(tray->menu(t0)[3].text == "Cancel pairing");
    tray->run_command(tray_command::kPair, t0);
    EXPECT_FALSE(state->pairing_open(t0));
    // Opening and cancelling must each move the generation at least once, since that is what makes
    // the timer refresh the icon.
    EXPECT_GE(state->generation.load(), generation + 2);

    shell.events.clear();
    // With the rule in place, the same command opens pairing without the firewall prompt.
    tray->firewall_ok.store(true);
    tray->run_command(tray_command::kPair, t0);
    EXPECT_EQ(shell.events, (std::vector<std::string>{"icon modify balloon"}));
}

TEST_F(TrayControllerTest, ToggleCommandsChangeTheStateAndSaveWhatIsKept) {
    tray->run_command(tray_command::kPause, t0);
    EXPECT_TRUE(state->paused.load());
    EXPECT_EQ(tray->icon_index(), 3u);
    EXPECT_FALSE(file_exists(dir.file("settings.txt")));  // pause is not saved

    tray->run_command(tray_command::kSound, t0);
    EXPECT_FALSE(state->audio_enabled->load());
    // Changing one setting writes all three lines, with the codec and the monitor still at their
    // defaults.
    EXPECT_EQ(settings(), "codec=auto\naudio=off\nmonitor=\n");

    // The offset from kVideoFirst selects the format; 2 is HEVC.
    tray->run_command(tray_command::kVideoFirst + 2, t0);
    EXPECT_EQ(state->codec_choice.load(), CodecChoice::Hevc);
    EXPECT_TRUE(state->restart.load());
    EXPECT_EQ(settings(), "codec=hevc\naudio=off\nmonitor=\n");
    // The same format again still saves and restarts.
    state->restart.store(false);
    // The file is emptied first because the expected text is the same as before: otherwise a save
    // that did not happen would go unnoticed.
    test::write_text(dir.file("settings.txt"), "");
    const std::uint32_t generation = state->generation.load();
    tray->run_command(tray_command::kVideoFirst + 2, t0);
    EXPECT_TRUE(state->restart.load());
    EXPECT_EQ(settings(), "codec=hevc\naudio=off\nmonitor=\n");
    EXPECT_EQ(state->generation.load(), generation + 1);

    tray->run_command(tray_command::kAutostart, t0);
    tray->run_command(tray_command::kOpenLog, t0);
    tray->run_command(tray_command::kFirewall, t0);
    tray->run_command(12345, t0);  // unknown: nothing
    // Pause, sound and the two format choices change only the state and the file, so they add
    // nothing to the shell's events.
    EXPECT_EQ(shell.events, (std::vector<std::string>{"toggle autostart", "open log", "prompt 47800"}));
}

TEST_F(TrayControllerTest, MonitorChoiceSkipsTheDisplayedOneAndMissingPositions) {
    // The literals are escaped: the names read \\.\DISPLAY1 and \\.\DISPLAY2. A monitor command
    // carries a position in this list.
    shell.monitors = std::vector<MonitorInfo>{monitor("\\\\.\\DISPLAY1"), monitor("\\\\.\\DISPLAY2")};
    state->set_displayed_monitor("\\\\.\\DISPLAY1");
    // Position 0 is the monitor already shown and position 5 lies beyond the two listed, so
    // neither may restart the stream or write settings.
    tray->run_command(tray_command::kMonitorFirst, t0);
    tray->run_command(tray_command::kMonitorFirst + 5, t0);
    EXPECT_FALSE(state->restart.load());
    EXPECT_FALSE(file_exists(dir.file("settings.txt")));

    tray->run_command(tray_command::kMonitorFirst + 1, t0);
    EXPECT_EQ(state->monitor_choice(), "\\\\.\\DISPLAY2");
    EXPECT_TRUE(state->restart.load());
    // The name is saved and not the position, so the choice does not depend on the order in which
    // monitors are listed later.
    EXPECT_EQ(settings(), "codec=auto\naudio=on\nmonitor=\\\\.\\DISPLAY2\n");
}

TEST_F(TrayControllerTest, RemovalAsksAndRemovesTheChosenHeadsetEvenIfTheListMoved) {
    tray->run_command(tray_command::kRemoveFirst + 1, t0);  // answered No
    EXPECT_EQ(shell.events.back(),
              "ask Remove \"Quest Pro\"?\nThis headset will no longer be able "
              "to connect without being paired again.");
    EXPECT_EQ(headset_names(), (std::vector<std::string>{"Quest 3", "Quest Pro"}));

    // While the question is open, the first headset goes: position 1 now holds another one.
    shell.answer_yes = true;
    // The list goes from Quest 3, Quest Pro to Quest Pro, Quest 2 while the question about Quest
    // Pro is open. Removing position 1 after the answer would delete Quest 2, so the headset has
    // to be identified before asking.
    shell.during_question = [&] {
        state->with_store([](HeadsetStore& store) { (void)remove(store, store.headsets[0].id); });
        auto added = state->with_store([](HeadsetStore& store) { return add(store, "Quest 2", PairingKey{}); });
        ASSERT_TRUE(added);
    };
    const std::uint32_t generation = state->generation.load();
    tray->run_command(tray_command::kRemoveFirst + 1, t0);
    EXPECT_EQ(headset_names(), (std::vector<std::string>{"Quest 2"}));
    // The callback changes the store without a bump, so the single step counted here is the
    // controller's own removal.
    EXPECT_EQ(state->generation.load(), generation + 1);
    // And the file agrees.
    auto reloaded = load();
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->headsets.size(), 1u);
    EXPECT_EQ(reloaded->headsets[0].name, "Quest 2");

    shell.events.clear();
    tray->run_command(tray_command::kRemoveFirst + 7, t0);  // no such position: no question
    EXPECT_TRUE(shell.events.empty());
}

TEST_F(TrayControllerTest, DriverInstallerStartsOnceOnYes) {
    tray->run_command(tray_command::kInstallDriver, t0);  // No
    shell.answer_yes = true;
    tray->run_command(tray_command::kInstallDriver, t0);
    tray->run_command(tray_command::kInstallDriver, t0);  // still running: not again
    // The question comes up all three times, but the installer starts only on the first Yes:
    // installer_running stays set and holds back the second.
    EXPECT_EQ(shell.events, (std::vector<std::string>{"ask driver", "ask driver", "installer", "ask driver"}));
    EXPECT_TRUE(tray->installer_running.load());
    // The shell still reports no driver, so this label comes from the running installer.
    EXPECT_EQ(tray->menu(t0)[8].text, "Gamepads: installing the driver…");
}

TEST_F(TrayControllerTest, EraseQuitsOnlyWhenConfirmed) {
    // The shell declines, so the controller must leave the program running: no quit, no icon
    // removal.
    tray->run_command(tray_command::kErase, t0);
    EXPECT_FALSE(state->quit.load());
    shell.erase_confirmed = true;
    tray->firewall_ok.store(true);
    tray->run_command(tray_command::kErase, t0);
    EXPECT_TRUE(state->quit.load());
    // The flag handed to the shell is the controller's current firewall_ok, false and then true.
    // After a confirmed erase the steps are those of Quit, with the icon removed before the loop
    // ends.
    EXPECT_EQ(shell.events,
              (std::vector<std::string>{"erase firewall=false", "erase firewall=true", "icon delete", "end loop"}));
}

TEST_F(TrayControllerTest, QuitSetsQuitRemovesTheIconAndEndsTheLoop) {
    tray->run_command(tray_command::kQuit, t0);
    EXPECT_TRUE(state->quit.load());
    EXPECT_EQ(shell.events, (std::vector<std::string>{"icon delete", "end loop"}));
}

TEST_F(TrayControllerTest, IconAndTooltipFollowTheState) {
    state->set_status(StatusKind::Connected, "Connected: Quest 3 (HEVC)");
    EXPECT_EQ(tray->icon_index(), 1u);
    EXPECT_EQ(tray->tooltip(), "veilcast — Connected: Quest 3 (HEVC)");
    state->set_status(StatusKind::Pairing, "Pairing: open the PC screen in the headset");
    EXPECT_EQ(tray->icon_index(), 2u);
    // The status is still Pairing here, so the last check shows that pause takes precedence over
    // it.
    state->paused.store(true);
    EXPECT_EQ(tray->icon_index(), 3u);
}

}  // namespace veilcast
