// The pairing dialog, driven the way a user would: a helper thread finds this process's message
// box, reads it, and presses a button.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/pairing_dialog.hpp"
#include "platform/windows/wide.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

// Brings match_box's result back to find_box through the LPARAM of EnumWindows, as the callback's
// own return value only says whether to go on. found stays null when no window matched.
struct Search {
    HWND found = nullptr;
};

// The class #32770 is shared by the system's dialogs, so the process and the title narrow it to
// this program's box. The visibility test skips a box that exists but is not on screen yet.
BOOL CALLBACK match_box(HWND window, LPARAM context) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t class_name[32] = {};
    wchar_t title[32] = {};
    GetClassNameW(window, class_name, 32);
    GetWindowTextW(window, title, 32);
    if (process == GetCurrentProcessId() && std::wstring(class_name) == L"#32770" &&
        std::wstring(title) == L"veilcast" && IsWindowVisible(window)) {
        reinterpret_cast<Search*>(context)->found = window;
        // FALSE ends the enumeration at the first match and makes EnumWindows itself return FALSE,
        // which is why find_box looks at search.found and not at that result.
        return FALSE;
    }
    return TRUE;
}

// Polls because the helper starts before the prompt is called, so the box is not there at first.
// Gives null after 20 seconds, which ends the helper without a press.
HWND find_box() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        Search search;
        EnumWindows(match_box, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) return search.found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

// The newline after each control's text keeps the end of one and the start of the next from
// joining into a false match.
BOOL CALLBACK collect_text(HWND child, LPARAM context) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(child, buffer, 1024);
    *reinterpret_cast<std::wstring*>(context) += buffer;
    *reinterpret_cast<std::wstring*>(context) += L'\n';
    return TRUE;
}

// What the helper thread saw, checked on the test's thread.
struct Seen {
    bool found = false;
    std::string text;
    bool topmost = false;
    // Starts as true so that EXPECT_FALSE(seen.owned) passes only if the helper really looked at
    // the box.
    bool owned = true;
    bool no_is_default = false;
    bool yes_is_default = false;
};

// The type is a number in the low bits, not a set of flags, so it is masked and compared whole:
// BS_AUTORADIOBUTTON is 9 and shares bit 1 with BS_DEFPUSHBUTTON.
bool is_default_button(HWND button) { return (GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON; }

// 3000 sleeps of 10 ms give at least 30 seconds, longer than find_box's 20. On a timeout the
// result is Pending, which none of the tests expects.
PairingAnswer wait_for_answer(const PairingDecision& decision) {
    for (int i = 0; i < 3000 && decision.get() == PairingAnswer::Pending; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return decision.get();
}

template <class Press>
std::pair<Seen, PairingAnswer> run_dialog(Press press) {
    Seen seen;
    std::thread helper([&] {
        HWND box = find_box();
        if (box == nullptr) return;
        seen.found = true;
        std::wstring text;
        EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&text));
        seen.text = narrow(text).value_or("");
        seen.topmost = (GetWindowLongPtrW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        seen.owned = GetWindow(box, GW_OWNER) != nullptr;
        // The button's style, not DM_GETDEFID: Wine answers IDOK there for every box.
        seen.no_is_default = is_default_button(GetDlgItem(box, IDNO));
        seen.yes_is_default = is_default_button(GetDlgItem(box, IDYES));
        press(box);
    });
    auto decision = std::make_shared<PairingDecision>();
    dialog_pairing_prompt()("Quest 3", decision, 7042);  // returns at once
    const PairingAnswer answer = wait_for_answer(*decision);
    // The join comes before seen is copied, so the helper has finished writing it and the
    // reference it holds to this frame is no longer used.
    helper.join();
    return {seen, answer};
}

TEST(PairingDialog, YesAccepts) {
    const auto [seen, answer] = run_dialog([](HWND box) { SendMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0); });
    ASSERT_TRUE(seen.found) << "no message box titled veilcast";
    // 7042 is shown as six digits, padded with zeros and split in threes: 007 042.
    EXPECT_NE(seen.text.find("007 042"), std::string::npos) << seen.text;
    EXPECT_NE(seen.text.find("Quest 3"), std::string::npos) << seen.text;
    EXPECT_TRUE(seen.no_is_default);
    EXPECT_FALSE(seen.yes_is_default);
    EXPECT_FALSE(seen.owned);
    EXPECT_EQ(answer, PairingAnswer::Accepted);
}

TEST(PairingDialog, BoxIsTopmost) {
    if (test::running_under_wine()) GTEST_SKIP() << "Wine 8's MessageBoxW ignores MB_TOPMOST";
    const auto [seen, answer] = run_dialog([](HWND box) { SendMessageW(GetDlgItem(box, IDNO), BM_CLICK, 0, 0); });
    ASSERT_TRUE(seen.found) << "no message box titled veilcast";
    EXPECT_TRUE(seen.topmost);
    EXPECT_EQ(answer, PairingAnswer::Refused);
}

// Enter presses the focused default button: with Yes as the default it would accept.
TEST(PairingDialog, EnterChoosesTheDefaultNo) {
    const auto [seen, answer] = run_dialog([](HWND box) {
        // Posted, not sent: the keys must pass through the box's own message loop, where the
        // dialog keyboard handling turns Enter into a press of the default button.
        PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0);
        PostMessageW(box, WM_KEYUP, VK_RETURN, 0);
    });
    ASSERT_TRUE(seen.found) << "no message box titled veilcast";
    EXPECT_EQ(answer, PairingAnswer::Refused);
}

TEST(PairingDialog, NoRefuses) {
    const auto [seen, answer] = run_dialog([](HWND box) { SendMessageW(GetDlgItem(box, IDNO), BM_CLICK, 0, 0); });
    ASSERT_TRUE(seen.found) << "no message box titled veilcast";
    EXPECT_EQ(answer, PairingAnswer::Refused);
}

}  // namespace

}  // namespace veilcast
