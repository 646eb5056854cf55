// The tray for real: its hidden window, the notification icon (every call recorded and
// passed on to the shell), the menu opened by an icon event and driven with keys from a helper
// thread as a user would, the commands, the timer, --quit's WM_CLOSE. The service is a stand-in
// that waits for quit; the firewall is a policy object that keeps its rules in memory.
#include "shell/windows/tray.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "shell/platform_modes.hpp"
#include "app/state_icon.hpp"
#include "core/files.hpp"
#include "net/devices.hpp"
#include "shell/windows/autostart.hpp"
#include "platform/windows/wide.hpp"
#include "support/temp_dir.hpp"
#include "windows/apartment_of_thread.hpp"
#include "windows/fake_firewall.hpp"
#include "windows/windows_path.hpp"
#include "windows/message_boxes.hpp"
#include "windows/saved_run_value.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;

// One notification icon call, copied field by field with its texts in UTF-8, so that a test can
// judge it after the tray has ended.
struct NotifyCall {
    DWORD message;
    UINT flags;
    std::uint32_t colour;  // of the icon, read at the call (the icons end with the tray)
    std::string tip;
    std::string title;
    std::string info;
    // NOTIFYICONDATAW keeps this in the same storage as uTimeout, so it means something only for
    // NIM_SETVERSION.
    UINT version;
};

// The screen colour of a state icon, read back from its colour bitmap.
std::uint32_t icon_colour(HICON icon) {
    ICONINFO info{};
    // A call without a readable icon is recorded with colour 0.
    if (!GetIconInfo(icon, &info)) return 0;
    BITMAPINFO request{};
    request.bmiHeader.biSize = sizeof request.bmiHeader;
    request.bmiHeader.biWidth = 32;
    // Negative for rows from the top down, which the index at the end relies on.
    request.bmiHeader.biHeight = -32;
    request.bmiHeader.biPlanes = 1;
    request.bmiHeader.biBitCount = 32;
    request.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(32 * 32);
    HDC dc = GetDC(nullptr);
    GetDIBits(dc, info.hbmColor, 0, 32, pixels.data(), &request, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    // GetIconInfo creates both bitmaps anew, and this runs for every notify call, so keeping them
    // would use up GDI objects.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    // Index 15 * 32 + 10 = 490 is column 10 of row 15, the spot compared with kStateIconColours in
    // the tests.
    return pixels[15 * 32 + 10];
}

// A menu entry as it was when read. The menu may be gone by the time a test looks at it, so
// nothing here refers back to it.
struct SeenItem {
    UINT id;
    std::string text;
    bool checked;
    bool grayed;
    bool popup;
};

// Carries the request into the EnumWindows callback and the answer out of it. A null `wanted`
// accepts whichever menu of this process is showing.
struct PopupSearch {
    HMENU wanted;
    HWND found = nullptr;
};

BOOL CALLBACK match_popup(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<PopupSearch*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t class_name[16] = {};
    GetClassNameW(window, class_name, 16);
    // #32768 is the system's window class for menus. The process check keeps out the menus of
    // other programs, and the visibility check those not on show.
    if (process == GetCurrentProcessId() && std::wstring(class_name) == L"#32768" && IsWindowVisible(window)) {
        // MN_GETHMENU asks the popup window which menu it displays, which tells a submenu's window
        // from its parent's.
        HMENU menu = reinterpret_cast<HMENU>(SendMessageW(window, MN_GETHMENU, 0, 0));
        if (search->wanted == nullptr || menu == search->wanted) {
            search->found = window;
            // FALSE ends the enumeration at the first match.
            return FALSE;
        }
    }
    return TRUE;
}

// The popup appears some time after the message or key that opens it, so this polls: 1000 tries 20
// ms apart, at least 20 seconds, then null.
HWND find_popup(HMENU wanted) {
    for (int i = 0; i < 1000; ++i) {
        PopupSearch search{wanted};
        EnumWindows(match_popup, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) return search.found;
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

std::vector<SeenItem> read_menu(HMENU menu) {
    std::vector<SeenItem> items;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        GetMenuStringW(menu, i, text, 256, MF_BYPOSITION);
        const UINT state = GetMenuState(menu, i, MF_BYPOSITION);
        const bool popup = GetSubMenu(menu, i) != nullptr;
        // GetMenuItemID has no usable id for an entry that opens a submenu, so 0 is stored. For
        // such an entry GetMenuState also carries the number of subentries in its high byte; the
        // flags tested here lie in the low byte and are not disturbed.
        items.push_back({popup ? 0u : GetMenuItemID(menu, i), narrow(text).value_or(""), (state & MF_CHECKED) != 0,
                         (state & MF_GRAYED) != 0, popup});
    }
    return items;
}

// An open menu runs its own message loop, which takes the posted keys from the queue. The pause
// gives it time to act before the caller looks at the menu again.
void press(HWND popup, WPARAM key) {
    PostMessageW(popup, WM_KEYDOWN, key, 0);
    PostMessageW(popup, WM_KEYUP, key, 0);
    std::this_thread::sleep_for(30ms);
}

// Moves the highlight down to `position` of the popup's menu.
bool highlight(HWND popup, HMENU menu, int position) {
    // The state is checked before each key, so an entry already highlighted needs none. The
    // highlight wraps from the last entry to the first, so its starting place does not matter; the
    // limit of 60 ends the search for an entry that never lights up.
    for (int i = 0; i < 60; ++i) {
        if (GetMenuState(menu, position, MF_BYPOSITION) & MF_HILITE) return true;
        press(popup, VK_DOWN);
    }
    return false;
}

// Gives the first match, or -1 when nothing matches. Positions count separators too, as
// MF_BYPOSITION does.
int position_of(HMENU menu, const std::function<bool(const SeenItem&)>& match) {
    const auto items = read_menu(menu);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (match(items[i])) return static_cast<int>(i);
    }
    return -1;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare English texts, so the language must not depend on the machine.
        process_lang_cell().fix(Lang::English);
        // The tray is always told that it is the first, so a copy running elsewhere cannot end the
        // test.
        backends.single_instance = [] { return Result<InstanceClaim>(InstanceClaim::First); };
        backends.firewall = firewall.objects();
        // Only notes the arguments and reports success: nothing is started, and the process handle
        // is left unset.
        backends.launch_elevated = [this](const std::wstring&, const std::wstring& arguments, HANDLE*) {
            std::lock_guard<std::mutex> lock(mutex);
            launches.push_back(arguments);
            return true;
        };
        backends.service = [this](const ServiceConfig&, std::shared_ptr<ControlState> control) {
            service_apartment = test::apartment_of_this_thread();
            // The tests use this shared state to set statuses as the service would and to read the
            // quit and restart flags.
            state = control;
            while (!control->quit.load()) std::this_thread::sleep_for(10ms);
            // run() expects this flag right after run_tray returns, so the tray has to wait for
            // its service thread to finish.
            service_ended = true;
        };
        backends.notify = [this](DWORD message, NOTIFYICONDATAW* icon_data) {
            {
                // The lock covers only the recording and is released before the shell is called,
                // so a slow shell does not hold up a helper that polls the calls.
                std::lock_guard<std::mutex> lock(mutex);
                calls.push_back({message, icon_data->uFlags, icon_colour(icon_data->hIcon),
                                 narrow(icon_data->szTip).value_or(""), narrow(icon_data->szInfoTitle).value_or(""),
                                 narrow(icon_data->szInfo).value_or(""), icon_data->uVersion});
            }
            return Shell_NotifyIconW(message, icon_data);
        };
        // With no driver present, item 25 leads to the question about installing it.
        backends.driver_present = [] { return false; };
        MonitorInfo first;
        first.name = "\\\\.\\DISPLAY1";
        first.rect = {0, 0, 1920, 1080};
        MonitorInfo second;
        second.name = "\\\\.\\DISPLAY2";
        second.rect = {1920, 0, 3200, 1024};
        // The monitors are captured by value because the backend is called after SetUp has
        // returned.
        backends.list_monitors = [first, second] {
            return Result<std::vector<MonitorInfo>>(std::vector<MonitorInfo>{first, second});
        };
    }

    // Runs the tray with `drive` on a helper thread; the helper always closes the window at the
    // end, so a failed step cannot leave the loop running.
    void run(std::function<void(HWND, TrayController&)> drive) {
        // Declared out here because on_ready starts the thread from inside run_tray, and it is
        // joined only after run_tray has returned.
        std::thread helper;
        backends.on_ready = [&](HWND window, TrayController& controller) {
            tray_window = window;
            tray_apartment = test::apartment_of_this_thread();
            // The steps need a thread of their own, as the tray's thread must stay free to handle
            // the messages they send. `window` is copied because on_ready's parameter is gone once
            // on_ready returns.
            helper = std::thread([&, window, drive] {
                drive(window, controller);
                PostMessageW(window, WM_CLOSE, 0, 0);
            });
        };
        ServiceConfig config;
        const Status outcome = run_tray(config, backends);
        apartment_after_tray = test::apartment_of_this_thread();
        // The join comes before any expectation, so what the helper wrote is complete when the
        // test reads it. There is no thread to join if the tray ended before on_ready.
        if (helper.joinable()) helper.join();
        EXPECT_TRUE(outcome) << outcome.error().message;
        EXPECT_TRUE(service_ended);
    }

    // Opens the menu as a click on the icon does; gives the popup and its menu.
    std::pair<HWND, HMENU> open_menu(HWND window) {
        // In version 4 of the icon messages the low word of lParam is the event and the high word
        // the icon's id, here 1; wParam holds the screen position. The message is posted because a
        // sent one could keep the helper waiting until the menu closes.
        PostMessageW(window, kTrayCallbackMessage, 1, MAKELPARAM(WM_CONTEXTMENU, 1));
        HWND popup = find_popup(nullptr);
        if (popup == nullptr) return {nullptr, nullptr};
        return {popup, reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0))};
    }

    // Opens the menu, moves to the entry with this id and presses Return. False means that the
    // menu did not open, or that the entry is missing or could not be highlighted. The id must not
    // be 0, which several entries share.
    bool choose(HWND window, UINT id) {
        auto [popup, menu] = open_menu(window);
        if (popup == nullptr) return false;
        const int position = position_of(menu, [id](const SeenItem& item) { return item.id == id; });
        if (position < 0 || !highlight(popup, menu, position)) return false;
        press(popup, VK_RETURN);
        return true;
    }

    bool choose_in_submenu(HWND window, const std::string& title_prefix, UINT id) {
        auto [popup, menu] = open_menu(window);
        if (popup == nullptr) return false;
        // Entries that open a submenu have no id of their own here, so they are found by the start
        // of their text; the rest may vary, as in "Video format: Auto".
        const int position = position_of(
            menu, [&](const SeenItem& item) { return item.popup && item.text.rfind(title_prefix, 0) == 0; });
        if (position < 0 || !highlight(popup, menu, position)) return false;
        press(popup, VK_RIGHT);
        HMENU sub = GetSubMenu(menu, position);
        // The parent popup is still visible, so the search has to name the submenu or it could
        // return the parent.
        HWND sub_popup = find_popup(sub);
        if (sub_popup == nullptr) return false;
        const int sub_position = position_of(sub, [id](const SeenItem& item) { return item.id == id; });
        if (sub_position < 0 || !highlight(sub_popup, sub, sub_position)) return false;
        press(sub_popup, VK_RETURN);
        return true;
    }

    // Waits for a notify call that `match` accepts, from the `from`-th call on.
    std::optional<NotifyCall> wait_call(std::size_t from, const std::function<bool(const NotifyCall&)>& match) {
        // 500 tries 10 ms apart, about 5 seconds. The lock is let go during each sleep, so the
        // tray can add calls in the meantime. The match is returned as a copy, since the vector
        // may move its elements when it grows.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (std::size_t c = from; c < calls.size(); ++c) {
                    if (match(calls[c])) return calls[c];
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Taken before an action and passed to wait_call, it keeps earlier calls from being mistaken
    // for the action's result.
    std::size_t call_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }

    // Has to be declared before `data`, which reads its path, and is destroyed after it.
    test::TempDir dir;
    test::ScopedEnv data{"VEILCAST_DATA_DIR", dir.path()};
    test::FakeFirewall firewall;
    TrayBackends backends;
    // Guards `calls` and `launches`, which the backends fill while the helper may be reading.
    std::mutex mutex;
    std::vector<NotifyCall> calls;
    std::vector<std::wstring> launches;
    std::shared_ptr<ControlState> state;
    // Atomic because the service thread sets it while a test may be polling it.
    std::atomic<bool> service_ended{false};
    HWND tray_window = nullptr;
    // The COM apartment of each thread, as it saw it.
    test::SeenApartment tray_apartment = test::SeenApartment::Other;
    test::SeenApartment service_apartment = test::SeenApartment::Other;
    test::SeenApartment apartment_after_tray = test::SeenApartment::Other;
};

// An enabled inbound rule that allows this executable on port 47800. The path is that of the test
// program, since the tray runs inside it.
test::FakeRuleFields rule_for_this_program() {
    wchar_t own[1024] = {};
    GetModuleFileNameW(nullptr, own, 1024);
    test::FakeRuleFields rule;
    rule.name = L"veilcast";
    rule.application = own;
    rule.ports = L"47800";
    rule.direction = NET_FW_RULE_DIR_IN;
    rule.action = NET_FW_ACTION_ALLOW;
    rule.enabled = VARIANT_TRUE;
    return rule;
}

}  // namespace

// The tray's thread is in a single-threaded apartment while its loop runs and out of it once the
// tray has returned; the service thread that it starts is in the multithreaded one.
TEST_F(TrayTest, TheTrayThreadIsSingleThreadedAndItsServiceThreadMultithreaded) {
    // Without this start the last expectation would prove nothing: None afterwards shows that the
    // tray left its apartment only if the thread had none before.
    ASSERT_EQ(test::apartment_of_this_thread(), test::SeenApartment::None);
    // No steps are needed: the tray starts, records the apartments and is closed at once.
    run([](HWND, TrayController&) {});
    EXPECT_EQ(tray_apartment, test::SeenApartment::SingleThreaded);
    EXPECT_EQ(service_apartment, test::SeenApartment::MultiThreaded);
    EXPECT_EQ(apartment_after_tray, test::SeenApartment::None);
}

TEST_F(TrayTest, IconMenuPauseAndQuit) {
    std::vector<SeenItem> first_menu;
    std::vector<SeenItem> second_menu;
    std::optional<NotifyCall> paused_icon;
    bool chose_pause = false;
    bool chose_quit = false;
    // The helper only collects, and the checks follow after run(). A failed ASSERT in the lambda
    // would leave just the lambda, and the test would go on.
    run([&](HWND window, TrayController&) {
        auto [popup, menu] = open_menu(window);
        if (popup == nullptr) return;
        first_menu = read_menu(menu);
        press(popup, VK_ESCAPE);
        std::this_thread::sleep_for(200ms);
        // Counted before the choice, so that the NIM_MODIFY found next is the one that pausing
        // caused.
        const std::size_t before = call_count();
        chose_pause = choose(window, 20);
        paused_icon = wait_call(before, [](const NotifyCall& c) { return c.message == NIM_MODIFY; });
        auto [popup2, menu2] = open_menu(window);
        if (popup2 == nullptr) return;
        second_menu = read_menu(menu2);
        press(popup2, VK_ESCAPE);
        std::this_thread::sleep_for(200ms);
        chose_quit = choose(window, 99);
        // Gives Quit time to take effect by itself before run() posts its own WM_CLOSE.
        std::this_thread::sleep_for(500ms);
    });

    // Start-up: the icon added with the firewall balloon, then version 4.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(calls[0].flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP | NIF_INFO));
    EXPECT_EQ(calls[0].colour, kStateIconColours[0]);
    EXPECT_EQ(calls[0].tip, "veilcast — Starting…");
    EXPECT_EQ(calls[0].title, "veilcast is blocked by the firewall");
    EXPECT_EQ(calls[0].info, "Right-click this icon > \"Allow in Windows Firewall…\".");
    EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_SETVERSION));
    EXPECT_EQ(calls[1].version, static_cast<UINT>(NOTIFYICON_VERSION_4));

    // The real menu, as shown.
    ASSERT_EQ(first_menu.size(), 16u);
    std::vector<UINT> ids;
    for (const auto& item : first_menu) ids.push_back(item.id);
    // The zeros are the status line, separators and submenus. The places in this list are the
    // indexes used below: 24 is entry 8 and 20 is entry 10.
    EXPECT_EQ(ids, (std::vector<UINT>{0, 0, 11, 10, 0, 0, 0, 0, 24, 25, 20, 21, 22, 23, 0, 99}));
    EXPECT_EQ(first_menu[0].text, "Starting…");
    EXPECT_TRUE(first_menu[0].grayed);
    EXPECT_EQ(first_menu[2].text, "⚠ Allow in Windows Firewall…");
    EXPECT_EQ(first_menu[3].text, "Pair a headset…");
    EXPECT_EQ(first_menu[4].text, "Paired headsets (0)");
    EXPECT_EQ(first_menu[5].text, "Video format: Auto");
    EXPECT_EQ(first_menu[6].text, "Displayed screen");
    EXPECT_TRUE(first_menu[8].checked);    // sound
    EXPECT_FALSE(first_menu[10].checked);  // pause
    EXPECT_EQ(first_menu[15].text, "Quit");

    EXPECT_TRUE(chose_pause);
    ASSERT_TRUE(paused_icon);
    EXPECT_EQ(paused_icon->colour, kStateIconColours[3]);
    ASSERT_EQ(second_menu.size(), 16u);
    EXPECT_TRUE(second_menu[10].checked);
    EXPECT_TRUE(chose_quit);
    // The icon has to be taken away as the last call, or it would stay in the notification area
    // after the tray.
    EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_TRUE(state->quit.load());
}

TEST_F(TrayTest, PairingFirewallBalloonsAndQuitFromOutside) {
    std::optional<NotifyCall> pairing, fixed, posted, readded, connected;
    std::string prompt_text;
    bool quit_delivered = false;
    run([&](HWND window, TrayController&) {
        std::size_t before = call_count();
        // Starts looking for the message box before the choice is made. The choice only presses
        // keys and does not answer the box itself.
        std::thread answer([&] {
            HWND box = test::find_message_box(GetCurrentProcessId(), 20s);
            if (box == nullptr) return;
            prompt_text = test::message_box_text(box);
            test::press_button(box, IDNO);
        });
        const bool chose = choose(window, 10);
        // Joined before the early return, since destroying a thread that is still joinable ends
        // the program.
        answer.join();
        if (!chose) return;
        // The answer was No, yet the balloon about the open pairing is expected: declining the
        // firewall must not stop the pairing.
        pairing = wait_call(before, [](const NotifyCall& c) { return (c.flags & NIF_INFO) != 0; });

        before = call_count();
        // Nothing tells the tray about the new rule, so the balloon can come only from a check of
        // its own, within the 5 seconds or so that wait_call allows.
        firewall.add(rule_for_this_program());
        fixed = wait_call(before, [](const NotifyCall& c) { return (c.flags & NIF_INFO) != 0; });

        before = call_count();
        post_balloon({"Driver", "installed"});
        posted = wait_call(before, [](const NotifyCall& c) { return (c.flags & NIF_INFO) != 0; });

        before = call_count();
        // What Explorer does when it starts again: a broadcast to every top-level window.
        PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        readded = wait_call(before, [](const NotifyCall& c) { return c.message == NIM_ADD; });

        before = call_count();
        state->set_status(StatusKind::Connected, "Connected: Quest 3 (HEVC)");
        connected = wait_call(before, [](const NotifyCall& c) { return c.message == NIM_MODIFY; });

        quit_delivered = request_running_instance_quit();  // what --quit does
        // Lets the quit request arrive first, as run() would close the window anyway and hide a
        // request without effect.
        std::this_thread::sleep_for(500ms);
    });
    EXPECT_NE(prompt_text.find("Windows Firewall is blocking veilcast"), std::string::npos) << prompt_text;
    EXPECT_TRUE(launches.empty());  // declined
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->title, "Pairing open (2 min)");
    EXPECT_EQ(pairing->info, "In the headset, bring up the PC screen from the Objects menu.");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->title, "Firewall allowed");
    EXPECT_EQ(fixed->info, "The headset can now reach this PC.");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->title, "Driver");
    ASSERT_TRUE(readded);
    // The icon comes back without a balloon, so a restart of Explorer does not repeat an old
    // message.
    EXPECT_FALSE(readded->flags & NIF_INFO);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->colour, kStateIconColours[1]);
    EXPECT_EQ(connected->tip, "veilcast — Connected: Quest 3 (HEVC)");
    EXPECT_TRUE(quit_delivered);
    EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE));
}

TEST_F(TrayTest, ErrorsShowInBalloonsOnce) {
    // The user allows the firewall; the elevated copy is the real program, made to end with an
    // error (an out-of-range --fps after the tray's arguments), so the outcome does not depend on
    // what the firewall of the Wine at hand keeps: Wine 8 keeps no rule, Wine 10 may.
    backends.launch_elevated = [](const std::wstring&, const std::wstring& arguments, HANDLE* process) {
        return shell_launch_elevated(test::windows_path(VEILCAST_EXE), arguments + L" --fps 0", process);
    };
    std::optional<NotifyCall> rule_failed, first_error, repeated_error;
    bool allowed = false;
    run([&](HWND window, TrayController&) {
        std::size_t before = call_count();
        std::thread answer([&] {
            HWND box = test::find_message_box(GetCurrentProcessId(), 20s);
            if (box == nullptr) return;
            test::press_button(box, IDYES);
            // A plain bool is enough: it is read only after this thread and the helper have been
            // joined.
            allowed = true;
        });
        const bool chose = choose(window, 11);
        answer.join();
        if (!chose) return;
        rule_failed = wait_call(before, [](const NotifyCall& c) { return (c.flags & NIF_INFO) != 0; });

        before = call_count();
        state->set_error_status("no usable encoder");
        first_error = wait_call(before, [](const NotifyCall& c) { return (c.flags & NIF_INFO) != 0; });
        // The service's next attempt fails the same way: the tooltip stays, no second balloon.
        before = call_count();
        state->set_error_status("no usable encoder");
        // Together with wait_call this watches for about 6.5 seconds. The expected result is that
        // no balloon comes, so the test always takes that long here.
        std::this_thread::sleep_for(1500ms);
        repeated_error = wait_call(before, [](const NotifyCall& c) { return (c.flags & NIF_INFO) != 0; });
    });
    EXPECT_TRUE(allowed);
    ASSERT_TRUE(rule_failed);
    EXPECT_EQ(rule_failed->title, "Firewall rule not added");
    EXPECT_EQ(rule_failed->info, "The headset still cannot reach this PC; the reason is in the log.");
    ASSERT_TRUE(first_error);
    EXPECT_EQ(first_error->title, "veilcast cannot stream");
    EXPECT_EQ(first_error->info, "no usable encoder");
    EXPECT_EQ(first_error->tip, "veilcast — no usable encoder");
    EXPECT_FALSE(repeated_error);
}

TEST_F(TrayTest, VideoFormatFromItsSubmenuIsSaved) {
    bool chose = false;
    run([&](HWND window, TrayController&) {
        chose = choose_in_submenu(window, "Video format", 32);
        // Waits up to 2 seconds for the file, so that it is the choice that saves it and not the
        // closing of the tray that follows.
        for (int i = 0; i < 200 && !file_exists(dir.file("settings.txt")); ++i) std::this_thread::sleep_for(10ms);
    });
    EXPECT_TRUE(chose);
    // The whole file is compared: choosing a format writes the other settings too, with an empty
    // monitor value.
    EXPECT_EQ(test::read_text(dir.file("settings.txt")), "codec=hevc\naudio=on\nmonitor=\n");
    // The choice also has to ask the service for a restart through the shared state.
    EXPECT_TRUE(state->restart.load());
}

TEST_F(TrayTest, RemovingAHeadsetAsksWithNoAsTheDefault) {
    {
        // The headsets are stored before the tray starts, so that its menu shows both from the
        // beginning.
        auto store = load();
        ASSERT_TRUE(store);
        ASSERT_TRUE(add(*store, "Quest 3", PairingKey{}));
        ASSERT_TRUE(add(*store, "Quest Pro", PairingKey{}));
    }
    std::string question;
    bool no_is_default = false;
    bool chose = false;
    run([&](HWND window, TrayController&) {
        std::thread answer([&] {
            HWND box = test::find_message_box(GetCurrentProcessId(), 20s);
            if (box == nullptr) return;
            question = test::message_box_text(box);
            // Text and default button are read before the press, which closes the box.
            no_is_default = test::is_default_button(box, IDNO);
            test::press_button(box, IDYES);
        });
        // 1001 is the second headset, as the name in the question confirms. The count in the title
        // is part of the prefix, so it is checked along the way.
        chose = choose_in_submenu(window, "Paired headsets (2)", 1001);
        answer.join();
        std::this_thread::sleep_for(300ms);
    });
    EXPECT_TRUE(chose);
    EXPECT_NE(question.find("Remove \"Quest Pro\"?"), std::string::npos) << question;
    EXPECT_TRUE(no_is_default);
    // Loaded again from disk, which shows that the removal was saved and not just made in memory.
    auto reloaded = load();
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->headsets.size(), 1u);
    EXPECT_EQ(reloaded->headsets[0].name, "Quest 3");
}

TEST_F(TrayTest, DriverInstallerRunsOnItsThreadAndEndsWithItsBalloon) {
    // Holds the installer in the middle of its work until the test has read the menu. These are
    // atomic because the installer runs on another thread than the one that reads or sets them.
    std::atomic<bool> release{false};
    std::atomic<int> installs{0};
    std::atomic<test::SeenApartment> installer_apartment{test::SeenApartment::Other};
    backends.install_driver = [&] {
        ++installs;
        installer_apartment = test::apartment_of_this_thread();
        while (!release.load()) std::this_thread::sleep_for(10ms);
        return InstallOutcome{true, "Gamepad driver", "The driver is installed."};
    };
    std::string question;
    bool yes_is_default = false;
    std::vector<SeenItem> during;
    std::optional<NotifyCall> balloon;
    run([&](HWND window, TrayController&) {
        std::thread answer([&] {
            HWND box = test::find_message_box(GetCurrentProcessId(), 20s);
            if (box == nullptr) return;
            question = test::message_box_text(box);
            yes_is_default = test::is_default_button(box, IDYES);
            test::press_button(box, IDYES);
        });
        const bool chose = choose(window, 25);
        answer.join();
        if (!chose) return;
        std::this_thread::sleep_for(200ms);
        auto [popup, menu] = open_menu(window);
        if (popup == nullptr) return;
        during = read_menu(menu);
        press(popup, VK_ESCAPE);
        // Counted before the installer is let go, so that its balloon cannot slip in ahead of the
        // count.
        const std::size_t before = call_count();
        release = true;
        balloon = wait_call(before, [](const NotifyCall& c) { return (c.flags & NIF_INFO) != 0; });
    });
    EXPECT_NE(question.find("needs the free ViGEmBus driver"), std::string::npos) << question;
    EXPECT_TRUE(yes_is_default);
    // The installer ran once, although the menu was opened again while it was at work.
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(installer_apartment.load(), test::SeenApartment::SingleThreaded);  // for ShellExecuteExW
    ASSERT_EQ(during.size(), 16u);
    EXPECT_EQ(during[9].text, "Gamepads: installing the driver…");
    EXPECT_TRUE(during[9].grayed);
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->title, "Gamepad driver");
    EXPECT_EQ(balloon->info, "The driver is installed.");
}

TEST_F(TrayTest, EraseLeavesNothingOfTheProgramAndEndsTheTray) {
    test::SavedRunValue saved;
    firewall.add(rule_for_this_program());
    test::write_text(dir.file("settings.txt"), "codec=av1\n");
    test::write_text(dir.file("veilcast.old.log"), "old\n");
    // A file of another name in the same directory, which erasing has to leave alone.
    test::write_text(dir.file("notes.txt"), "not ours\n");
    // Removing first gives a known start; the toggle then switches the entry on whatever the
    // machine had before.
    remove_autostart();
    toggle_autostart();
    ASSERT_TRUE(autostart_enabled());
    std::string warning;
    bool no_is_default = false;
    run([&](HWND window, TrayController&) {
        std::thread answer([&] {
            HWND box = test::find_message_box(GetCurrentProcessId(), 20s);
            if (box == nullptr) return;
            warning = test::message_box_text(box);
            no_is_default = test::is_default_button(box, IDNO);
            test::press_button(box, IDYES);
        });
        choose(window, 23);
        answer.join();
        // Waits up to 3 seconds for the service to end because of the erasing, before run() posts
        // WM_CLOSE and would end it anyway.
        for (int i = 0; i < 300 && !service_ended; ++i) std::this_thread::sleep_for(10ms);
    });
    EXPECT_NE(warning.find("Erase the paired headsets, the automatic start and the log, then quit?"), std::string::npos)
        << warning;
    EXPECT_TRUE(no_is_default);
    EXPECT_TRUE(state->quit.load());
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(launches, (std::vector<std::wstring>{L"--firewall-remove"}));
    for (const char* name : {"devices.dat", "settings.txt", "veilcast.log", "veilcast.old.log"}) {
        EXPECT_FALSE(file_exists(dir.file(name))) << name;
    }
    EXPECT_EQ(test::read_text(dir.file("notes.txt")), "not ours\n");
}

}  // namespace veilcast
