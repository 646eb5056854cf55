// --quit finds the running instance by its hidden window's class and posts WM_CLOSE.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

TEST(QuitMode, PostsCloseToTheRunningInstance) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    // The default procedure is enough, as the posted WM_CLOSE messages are counted from the queue
    // and never dispatched.
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"veilcast-tray";
    ASSERT_NE(RegisterClassW(&window_class), 0);
    // The tray's kind of window: top-level, never shown.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"veilcast-tray", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
    ASSERT_NE(window, nullptr);

    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    // Nothing is pumped between the two runs, so both close requests wait in this thread's queue
    // for the loop below.
    const auto english = test::run_process(VEILCAST_EXE, {"--quit", "--lang", "en"});
    const auto french = test::run_process(VEILCAST_EXE, {"--quit", "--lang", "fr"});

    int closes = 0;
    MSG message{};
    // PM_REMOVE makes each message count once and lets the loop end. Dispatching WM_CLOSE would
    // have DefWindowProcW destroy the window.
    while (PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
        if (message.message == WM_CLOSE) ++closes;
    }
    // The window goes first, because a class cannot be unregistered while a window of it exists.
    DestroyWindow(window);
    UnregisterClassW(L"veilcast-tray", instance);

    EXPECT_EQ(english.exit_code, 0);
    EXPECT_NE(english.out.find("veilcast: close requested\n"), std::string::npos) << english.out;
    EXPECT_EQ(french.exit_code, 0);
    EXPECT_NE(french.out.find("veilcast: fermeture demandée\n"), std::string::npos) << french.out;
    EXPECT_EQ(closes, 2);
}

}  // namespace veilcast
