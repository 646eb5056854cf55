// The firewall check, add and remove against a policy that keeps its rules in memory (Wine's
// policy objects store nothing), the prompt driven through its message boxes with a launcher
// that records the elevated command line, and what the shell's "runas" does for real.
#include "shell/windows/firewall.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/com_apartment.hpp"
#include "platform/windows/wide.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows_path.hpp"
#include "windows/fake_firewall.hpp"
#include "windows/message_boxes.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;
using test::FakeFirewall;
using test::FakeRuleFields;

// Starts from one rule that the check accepts and changes a field at a time, so a wrong verdict
// points at that field. The policy tests pass `objects()` of an in-memory firewall to the function
// under test and read the result back through `rules()`. The prompt tests need two threads:
// `firewall_prompt` waits in its message boxes on the test's thread while a helper finds them,
// reads them and presses a button. `Launches` stands in for the elevated start and records what
// would have been run; the last test starts a real process instead.
const std::string kExe = "C:\\Program Files\\veilcast\\veilcast.exe";

// Protocol, profiles and remote addresses keep their defaults (0, 0 and empty), and the "exact"
// case still expects a pass: the check is not expected to look at these three fields.
FakeRuleFields good_rule() {
    FakeRuleFields rule;
    rule.name = L"veilcast";
    rule.application = widen(kExe);
    rule.ports = L"47800";
    rule.direction = NET_FW_RULE_DIR_IN;
    rule.action = NET_FW_ACTION_ALLOW;
    rule.enabled = VARIANT_TRUE;
    return rule;
}

std::size_t count_named(const std::vector<FakeRuleFields>& rules, const std::wstring& name) {
    std::size_t count = 0;
    for (const auto& rule : rules) count += rule.name == name ? 1 : 0;
    return count;
}

}  // namespace

// The policy, its rules and the shell's "runas" in the single-threaded apartment of the tray's
// and the firewall modes' main thread.
class Firewall : public ::testing::Test {
protected:
    const ComApartment apartment_{ApartmentKind::SingleThreaded};
};

TEST_F(Firewall, CheckNeedsTheRuleForThisExecutableAndPort) {
    struct Case {
        const char* what;
        void (*change)(FakeRuleFields&);
        std::uint16_t port;
        bool ok;
    };
    const Case cases[] = {
        {"exact", [](FakeRuleFields&) {}, 47800, true},
        {"path in other letter case",
         [](FakeRuleFields& r) { r.application = L"c:\\PROGRAM FILES\\VeilCast\\VEILCAST.EXE"; }, 47800, true},
        {"another copy", [](FakeRuleFields& r) { r.application = L"D:\\old\\veilcast.exe"; }, 47800, false},
        {"port in a list", [](FakeRuleFields& r) { r.ports = L"47800, 47801"; }, 47801, true},
        {"port in a range", [](FakeRuleFields& r) { r.ports = L"47000-48000"; }, 47800, false},
        {"other port", [](FakeRuleFields&) {}, 47801, false},
        {"disabled", [](FakeRuleFields& r) { r.enabled = VARIANT_FALSE; }, 47800, false},
        {"outbound", [](FakeRuleFields& r) { r.direction = NET_FW_RULE_DIR_OUT; }, 47800, false},
        {"blocking", [](FakeRuleFields& r) { r.action = NET_FW_ACTION_BLOCK; }, 47800, false},
        {"other name", [](FakeRuleFields& r) { r.name = L"veilcast2"; }, 47800, false},
    };
    for (const Case& c : cases) {
        FakeFirewall firewall;
        FakeRuleFields rule = good_rule();
        c.change(rule);
        firewall.add(rule);
        EXPECT_EQ(firewall_rule_ok(firewall.objects(), kExe, c.port), c.ok) << c.what;
    }
    FakeFirewall empty;
    EXPECT_FALSE(firewall_rule_ok(empty.objects(), kExe, 47800));
    FakeFirewall broken;
    broken.add(good_rule());
    broken.fail_policy = E_ACCESSDENIED;
    EXPECT_FALSE(firewall_rule_ok(broken.objects(), kExe, 47800));
}

TEST_F(Firewall, AddReplacesEveryOlderRuleAndSetsEveryField) {
    FakeFirewall firewall;
    FakeRuleFields old = good_rule();
    old.application = L"D:\\old\\veilcast.exe";
    firewall.add(old);
    firewall.add(old);
    FakeRuleFields other = good_rule();
    other.name = L"someone else";
    firewall.add(other);

    ASSERT_TRUE(add_firewall_rule(firewall.objects(), kExe, 47801, Lang::English));
    ASSERT_TRUE(add_firewall_rule(firewall.objects(), kExe, 47801, Lang::French));
    const auto rules = firewall.rules();
    EXPECT_EQ(count_named(rules, L"veilcast"), 1u);
    EXPECT_EQ(count_named(rules, L"someone else"), 1u);
    const FakeRuleFields& added = rules.back();
    EXPECT_EQ(added.name, L"veilcast");
    EXPECT_EQ(narrow(added.description).value_or(""),
              "veilcast : vidéo et commandes du casque appairé (réseau local uniquement)");
    EXPECT_EQ(added.application, widen(kExe));
    EXPECT_EQ(added.protocol, 17);
    EXPECT_EQ(added.ports, L"47801");
    EXPECT_EQ(added.remote_addresses, L"LocalSubnet");
    EXPECT_EQ(added.direction, NET_FW_RULE_DIR_IN);
    EXPECT_EQ(added.action, NET_FW_ACTION_ALLOW);
    EXPECT_EQ(added.profiles, 0x7fffffff);
    EXPECT_EQ(added.enabled, VARIANT_TRUE);
    EXPECT_TRUE(firewall_rule_ok(firewall.objects(), kExe, 47801));
}

TEST_F(Firewall, FailuresCarryTheComError) {
    FakeFirewall refusing;
    refusing.fail_add = E_ACCESSDENIED;
    const Status added = add_firewall_rule(refusing.objects(), kExe, 47800, Lang::English);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message.find("firewall rules Add"), std::string::npos) << added.error().message;
    EXPECT_NE(added.error().message.find("0x80070005"), std::string::npos) << added.error().message;

    FakeFirewall no_policy;
    no_policy.fail_policy = REGDB_E_CLASSNOTREG;
    const Status removed = remove_firewall_rules(no_policy.objects());
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find("firewall policy"), std::string::npos) << removed.error().message;
}

TEST_F(Firewall, RemoveTakesEveryRuleOfTheNameUpToSixteen) {
    FakeFirewall firewall;
    for (int i = 0; i < 18; ++i) firewall.add(good_rule());
    FakeRuleFields other = good_rule();
    other.name = L"other";
    firewall.add(other);
    ASSERT_TRUE(remove_firewall_rules(firewall.objects()));
    EXPECT_EQ(count_named(firewall.rules(), L"veilcast"), 2u);  // the bound of the loop
    EXPECT_EQ(count_named(firewall.rules(), L"other"), 1u);
    ASSERT_TRUE(remove_firewall_rules(firewall.objects()));
    EXPECT_EQ(count_named(firewall.rules(), L"veilcast"), 0u);
}

namespace {

struct Launches {
    std::vector<std::pair<std::wstring, std::wstring>> calls;
    bool accept = true;
    ElevatedLauncher launcher() {
        return [this](const std::wstring& exe, const std::wstring& arguments, HANDLE*) {
            calls.emplace_back(exe, arguments);
            return accept;
        };
    }
};

// Runs the prompt while a helper thread answers its boxes with `buttons`, one per box; gives the
// texts of the boxes seen.
std::vector<std::string> prompt_answering(Launches& launches, std::vector<int> buttons) {
    // Both lists are filled by the helper and read here only after `join`, so they need no lock.
    std::vector<std::string> seen;
    std::vector<bool> yes_default;
    // Started before the prompt, because `firewall_prompt` does not return until its box is
    // answered.
    std::thread helper([&] {
        for (int button : buttons) {
            HWND box = test::find_message_box(GetCurrentProcessId(), 20s);
            // No box within 20 seconds ends the helper early. `seen` is then shorter than
            // `buttons`, which the callers notice by its size.
            if (box == nullptr) return;
            seen.push_back(test::message_box_text(box));
            // The text and the default button are read before the press, since the press closes
            // the box.
            yes_default.push_back(test::is_default_button(box, IDYES));
            test::press_button(box, button);
            // Wait until this box is gone before looking for the next.
            for (int i = 0; i < 500 && IsWindow(box); ++i) std::this_thread::sleep_for(10ms);
        }
    });
    firewall_prompt(launches.launcher(), 47800, Lang::English);
    helper.join();
    // Empty when no box appeared, so index 0 must not be read then. Only the first box asks the
    // yes or no question.
    if (!yes_default.empty()) {
        EXPECT_TRUE(yes_default[0]) << "Yes is the default of the firewall question";
    }
    return seen;
}

}  // namespace

class FirewallPrompt : public Firewall {};

TEST_F(FirewallPrompt, YesStartsTheElevatedCopyWithItsArguments) {
    Launches launches;
    const auto seen = prompt_answering(launches, {IDYES});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Windows Firewall is blocking veilcast: the headset cannot reach this PC."),
              std::string::npos)
        << seen[0];
    ASSERT_EQ(launches.calls.size(), 1u);
    wchar_t own[1024] = {};
    GetModuleFileNameW(nullptr, own, 1024);
    EXPECT_EQ(launches.calls[0].first, own);
    EXPECT_EQ(launches.calls[0].second, L"--firewall-add --port 47800");
}

TEST_F(FirewallPrompt, RefusedElevationSaysSoAndNoAsksNothing) {
    Launches refused;
    refused.accept = false;
    const auto seen = prompt_answering(refused, {IDYES, IDOK});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find("Authorization cancelled: the headset will not be able to connect."), std::string::npos)
        << seen[1];
    EXPECT_EQ(refused.calls.size(), 1u);

    Launches declined;
    EXPECT_EQ(prompt_answering(declined, {IDNO}).size(), 1u);
    EXPECT_TRUE(declined.calls.empty());
}

// What the shell's "runas" does here: under Wine every process is an administrator, and the
// child starts at once without a consent prompt (so the refused path cannot happen there).
TEST_F(FirewallPrompt, RunasStartsTheProgramForReal) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    HANDLE process = nullptr;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell_launch_elevated(test::windows_path(VEILCAST_EXE), L"--quit", &process));
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    EXPECT_EQ(code, 0u);
    std::printf(
        "runas: started and ended in %lld ms with exit code %lu\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()),
        code);
}

}  // namespace veilcast
