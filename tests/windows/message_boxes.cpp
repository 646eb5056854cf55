#include "windows/message_boxes.hpp"

#include <thread>

#include "platform/windows/wide.hpp"

namespace veilcast::test {

namespace {

struct Search {
    DWORD process;
    HWND found = nullptr;
};

BOOL CALLBACK match_box(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t class_name[32] = {};
    wchar_t title[32] = {};
    GetClassNameW(window, class_name, 32);
    GetWindowTextW(window, title, 32);
    if (process == search->process && std::wstring(class_name) == L"#32770" && std::wstring(title) == L"veilcast" &&
        IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect_text(HWND child, LPARAM context) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(child, buffer, 1024);
    *reinterpret_cast<std::wstring*>(context) += buffer;
    *reinterpret_cast<std::wstring*>(context) += L'\n';
    return TRUE;
}

}  // namespace

HWND find_message_box(DWORD process, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A zero timeout returns null without looking once.
    while (std::chrono::steady_clock::now() < deadline) {
        Search search{process};
        EnumWindows(match_box, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) return search.found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

std::string message_box_text(HWND box) {
    std::wstring text;
    EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&text));
    return narrow(text).value_or("");
}

// SendMessageW returns only after the button has handled the click.
void press_button(HWND box, int button_id) { SendMessageW(GetDlgItem(box, button_id), BM_CLICK, 0, 0); }

bool is_default_button(HWND box, int button_id) {
    // The button's style, not DM_GETDEFID: Wine answers IDOK there for every box.
    return (GetWindowLongW(GetDlgItem(box, button_id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

}  // namespace veilcast::test
