#include "shell/windows/tray.hpp"

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/pairing_dialog.hpp"
#include "app/state_icon.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "platform/windows/win32_error.hpp"
#include "core/threads.hpp"
#include "net/devices.hpp"
#include "platform/windows/com_apartment.hpp"
#include "shell/windows/state_icon.hpp"
#include "shell/windows/tray_shell.hpp"
#include "platform/windows/wide.hpp"
#include "video/service.hpp"

namespace veilcast {

namespace {

constexpr const wchar_t* kWindowClass = L"veilcast-tray";

// What the window procedure reaches through the window's user data, once set.
struct TrayWindow {
    TrayController* controller;
    WindowsTrayShell* shell;
    UINT taskbar_created;
};

// The running tray, for post_balloon from other threads.
std::mutex g_tray_mutex;
TrayController* g_tray = nullptr;

void set_running_tray(TrayController* controller) {
    std::lock_guard<std::mutex> lock(g_tray_mutex);
    g_tray = controller;
}

// Appends the items; a submenu that cannot be created is left out.
void append_items(HMENU menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        const std::wstring label = widen(item.text);
        switch (item.kind) {
            case MenuItem::Kind::Separator: AppendMenuW(menu, MF_SEPARATOR, 0, nullptr); break;
            case MenuItem::Kind::Submenu:
                if (HMENU sub = CreatePopupMenu()) {
                    append_items(sub, item.children);
                    AppendMenuW(menu, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(sub), label.c_str());
                }
                break;
            case MenuItem::Kind::Item:
                AppendMenuW(menu, MF_STRING | (item.checked ? MF_CHECKED : 0u) | (item.grayed ? MF_GRAYED : 0u),
                            item.id, label.c_str());
                break;
        }
    }
}

void show_tray_menu(HWND window, TrayController& controller) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    append_items(menu, controller.menu(now()));
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(window);
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // The command runs once the menu is gone.
    controller.run_command(chosen, now());
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* tray = reinterpret_cast<TrayWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_CLOSE) {
        tray->controller->quit();
        return 0;
    }
    if (message == WM_TIMER && wparam == kTrayTimerId) {
        tray->controller->on_timer();
        return 0;
    }
    if (message == kTrayCallbackMessage) {
        // NOTIFYICON_VERSION_4: the event is the low word.
        const UINT event = LOWORD(lparam);
        if (event == WM_CONTEXTMENU || event == WM_LBUTTONUP || event == NIN_SELECT) {
            show_tray_menu(window, *tray->controller);
        }
        return 0;
    }
    if (message == tray->taskbar_created && message != 0) {
        // Explorer restarted: the icon has to be added again.
        tray->shell->update_tray_icon(IconAction::Add, std::nullopt);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

class Icons {
public:
    Icons() {
        for (std::size_t i = 0; i < handles.size(); ++i) handles[i] = make_state_icon(kStateIconColours[i]);
    }
    ~Icons() {
        const HICON shared = LoadIconW(nullptr, IDI_APPLICATION);
        for (HICON icon : handles) {
            if (icon != nullptr && icon != shared) DestroyIcon(icon);
        }
    }
    Icons(const Icons&) = delete;
    Icons& operator=(const Icons&) = delete;
    std::array<HICON, 4> handles{};
};

}  // namespace

void post_balloon(Balloon balloon) {
    std::lock_guard<std::mutex> lock(g_tray_mutex);
    if (g_tray != nullptr) g_tray->post_balloon(std::move(balloon));
}

void finish_driver_install(Balloon balloon) {
    std::lock_guard<std::mutex> lock(g_tray_mutex);
    if (g_tray == nullptr) return;
    g_tray->post_balloon(std::move(balloon));
    g_tray->installer_running.store(false);
}

Status run_tray(const ServiceConfig& config, const TrayBackends& backends) {
    // The shell's calls, the firewall policy and ShellExecute want a single-threaded apartment,
    // which the window's message loop serves.
    const ComApartment tray_apartment(ApartmentKind::SingleThreaded);
    if (const Status joined = tray_apartment.status(); !joined) log_line("tray: " + joined.error().message);
    const Lang lang = process_lang();
    const std::string exe = exe_path();
    const bool firewall_ok = firewall_rule_ok(backends.firewall, exe, config.port);

    auto claim = backends.single_instance();
    if (!claim) return std::move(claim).take_error();
    if (*claim == InstanceClaim::AlreadyRunning) {
        const std::wstring message = widen(text(Text::AlreadyRunning, lang));
        MessageBoxW(nullptr, message.c_str(), L"veilcast", MB_TOPMOST | MB_SETFOREGROUND | MB_ICONINFORMATION);
        return {};
    }

    auto store = load();
    if (!store) return std::move(store).take_error();
    const std::size_t paired = store->headsets.size();
    std::shared_ptr<ControlState> control = ControlState::create(std::move(*store), dialog_pairing_prompt());

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    if (RegisterClassW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Error{win32_error_text("RegisterClassW", GetLastError())};
    }
    // A top-level window that is never shown (a tool window stays out of the taskbar even
    // then): unlike a message-only window it receives the "TaskbarCreated" broadcast.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"veilcast", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
    if (window == nullptr) return Error{win32_error_text("CreateWindowExW", GetLastError())};

    Icons icons;
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    const std::optional<Balloon> balloon = startup_balloon(firewall_ok, paired > 0, lang);

    WindowsTrayShell shell(window, icons.handles, backends, exe, lang);
    TrayController controller(control, shell, config.port, firewall_ok, lang);
    shell.attach(controller);
    TrayWindow tray{&controller, &shell, taskbar_created};
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tray));
    set_running_tray(&controller);
    auto close_window = [&] {
        set_running_tray(nullptr);
        KillTimer(window, kTrayTimerId);
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    };

    shell.update_tray_icon(IconAction::Add, balloon);
    SetTimer(window, kTrayTimerId, kTrayTimerMs, nullptr);

    std::thread service;
    try {
        service = std::thread([&config, &backends, control] {
            set_current_thread_name("service");
            // Media Foundation's activation, from the first encoder opened to the last.
            const ComApartment service_apartment(ApartmentKind::MultiThreaded);
            if (const Status joined = service_apartment.status(); !joined) {
                log_line("service: " + joined.error().message);
            }
            if (backends.service)
                backends.service(config, control);
            else
                run_service(config, control);
        });
    } catch (const std::system_error& failure) {
        shell.update_tray_icon(IconAction::Delete, std::nullopt);
        close_window();
        return Error{std::string("cannot start the service thread: ") + failure.what()};
    }
    if (backends.on_ready) backends.on_ready(window, controller);

    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    control->quit.store(true);
    shell.update_tray_icon(IconAction::Delete, std::nullopt);
    service.join();
    close_window();
    return {};
}

}  // namespace veilcast
