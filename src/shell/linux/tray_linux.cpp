/*
 * Builds the tray on a main context of its own, runs the loop until something quits it, then takes
 * the parts down in a fixed order. The calling thread drives the bus connection, the shell and the
 * controller, while the service runs on a second thread and shares the ControlState with them. A
 * pairing question crosses from the receive thread to the tray's thread through the TaskQueue in
 * PromptTarget, and its answer goes back through the PairingDecision. The timer, the signals and
 * the closed bus reach the controller as callbacks of the same loop, so they never run beside each
 * other.
 */
#include "shell/linux/tray_linux.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "app/pairing_dialog.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "net/devices.hpp"
#include "net/pairing.hpp"
#include "shell/linux/glib_owners.hpp"
#include "shell/linux/status_notifier.hpp"
#include "shell/linux/tray_shell_linux.hpp"
#include "shell/linux/xdg_autostart.hpp"
#include "video/service.hpp"

namespace veilcast {

namespace {

// What the pairing prompt reaches from the receive thread: the tray's context, and its
// notifications while the tray runs.
struct PromptTarget {
    std::shared_ptr<TaskQueue> tray;         // the tray's main context
    std::atomic<bool> running{false};        // false once the tray has ended
    Notifications* notifications = nullptr;  // only touched on the tray's thread
    Lang lang = Lang::English;
    std::chrono::milliseconds question_time{0};
};

// The pairing question as a notification with Yes and No; where the server has no actions the
// question is refused at once, with the way to pair from a terminal.
PairingPrompt notification_pairing_prompt(std::shared_ptr<PromptTarget> target) {
    return [target](const std::string& name, std::shared_ptr<PairingDecision> decision, std::uint32_t code) {
        // Once the tray has ended nobody turns its context, so a posted question would stay
        // unanswered; it is refused here instead.
        if (!target->running.load()) {
            decision->set(PairingAnswer::Refused);
            return;
        }
        // The task runs on the thread that sets and clears the notifications pointer, so reading
        // it there needs no lock. The shared pointers are copied in, which keeps the target and
        // the decision alive until the task has run or is dropped.
        target->tray->post([target, name, decision, code] {
            if (target->notifications == nullptr) {
                decision->set(PairingAnswer::Refused);
                return;
            }
            const bool asked = target->notifications->ask(
                "veilcast", pairing_dialog_text(target->lang, name, code),
                std::string(text(Text::AnswerYes, target->lang)), std::string(text(Text::AnswerNo, target->lang)),
                target->question_time,
                [decision](bool yes) { decision->set(yes ? PairingAnswer::Accepted : PairingAnswer::Refused); });
            if (!asked) {
                decision->set(PairingAnswer::Refused);
                log_line(
                    "pairing refused: the desktop's notifications cannot ask the question; quit the tray "
                    "and pair from a terminal with: veilcast --console --pair");
            }
        });
    };
}

// GLib calls this from the loop and not inside the signal handler, so it may use ordinary code.
// The source stays attached, so a second signal simply asks to quit again.
gboolean on_quit_signal(gpointer data) {
    static_cast<TrayController*>(data)->quit();
    return G_SOURCE_CONTINUE;
}

gboolean on_tick(gpointer data) {
    static_cast<TrayController*>(data)->on_timer();
    return G_SOURCE_CONTINUE;
}

// The context takes its own reference when the source is attached; the returned SourcePtr holds
// the one from the source's creation. The callback gets a bare pointer, so whatever `data` points
// at must live as long as the source can fire.
SourcePtr attach_source(GSource* source, GSourceFunc callback, gpointer data, GMainContext* context) {
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, context);
    return SourcePtr(source);
}

}  // namespace

// Asks over a connection opened for this one question and closed again. Having no session bus
// counts as having no watcher, and the error text is dropped.
bool status_notifier_watcher_running() {
    std::string error;
    auto connection = connect_session_bus(error);
    if (!connection) return false;
    const bool running = bus_name_has_owner(connection.get(), kWatcherName);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return running;
}

Status run_linux_tray(const ServiceConfig& config, const LinuxTrayBackends& backends) {
    const Lang lang = backends.lang.value_or(process_lang());
    MainContextPtr context(g_main_context_new());
    // Must come before the bus connection is made: GDBus delivers a connection's signals to the
    // context that was the thread's default at that moment, and this is the one the loop below
    // turns.
    g_main_context_push_thread_default(context.get());
    // Whatever is still queued for the tray is dropped, not run, with the context.
    struct PopContext {
        GMainContext* context;
        ~PopContext() { g_main_context_pop_thread_default(context); }
    } pop{context.get()};

    std::string failure;
    auto connection = connect_session_bus(failure);
    if (!connection) return Error{failure};

    auto store = load();
    if (!store) return std::move(store).take_error();
    // Counted now, because the store is moved into the ControlState below.
    const std::size_t paired = store->headsets.size();
    auto target = std::make_shared<PromptTarget>();
    target->tray = std::make_shared<TaskQueue>(context.get());
    target->running.store(true);
    target->lang = lang;
    target->question_time = backends.question_time;
    std::shared_ptr<ControlState> control =
        ControlState::create(std::move(*store), notification_pairing_prompt(target));

    MainLoopPtr loop(g_main_loop_new(context.get(), FALSE));
    const std::string exe = backends.exe.empty() ? linux_exe_path() : backends.exe;
    LinuxTrayShell shell(connection.get(), loop.get(), backends, exe, lang);
    TrayController controller(control, shell, config.port, true, lang);
    // The shell and the controller need each other: the controller is built with the shell, and
    // attach then gives the shell its controller and puts the icon on the bus.
    if (std::string refused = shell.attach(controller); !refused.empty()) return Error{refused};
    // Set before the service thread starts, so that its first pairing question already finds the
    // notifications.
    target->notifications = &shell.notifications();

    if (auto balloon = startup_balloon(true, paired > 0, lang)) shell.notifications().show(*balloon);
    SourcePtr tick = attach_source(g_timeout_source_new(500), &on_tick, &controller, context.get());
    // These stay empty when the signals are left alone.
    SourcePtr term, interrupt;
    if (backends.handle_signals) {
        term = attach_source(g_unix_signal_source_new(SIGTERM), &on_quit_signal, &controller, context.get());
        interrupt = attach_source(g_unix_signal_source_new(SIGINT), &on_quit_signal, &controller, context.get());
    }

    log_line(format("listening on UDP {} ({} paired headset(s))", config.port, paired));
    std::thread service;
    try {
        // The config and the backends are captured by reference, which holds because this function
        // joins the thread before it returns. The control state is shared by value.
        service = std::thread([&config, &backends, control] {
            set_current_thread_name("service");
            if (backends.service)
                backends.service(config, control);
            else
                run_service(config, control);
        });
    } catch (const std::system_error& error) {
        // The constructor throws only when no thread was started, so there is nothing to join
        // here.
        return Error{std::string("cannot start the service thread: ") + error.what()};
    }
    // A session bus that goes away (the desktop session ended) ends the tray.
    const gulong closed_handler = g_signal_connect(connection.get(), "closed",
                                                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                                       static_cast<TrayController*>(data)->quit();
                                                   }),
                                                   &controller);
    if (backends.on_ready) backends.on_ready(controller);

    g_main_loop_run(loop.get());

    // The flag goes up before the join, because the join lasts until the service function returns.
    control->quit.store(true);
    shell.update_tray_icon(IconAction::Delete, std::nullopt);
    service.join();
    // The receive loop has ended: no question comes any more.
    target->running.store(false);
    target->notifications = nullptr;
    // Disconnected before the close below, so that closing the connection ourselves does not call
    // quit on the controller through its bare pointer.
    g_signal_handler_disconnect(connection.get(), closed_handler);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return {};
}

}  // namespace veilcast
