/*
 * Leads from the argument list to one mode and from its Status to the exit code. run_program
 * parses and hands over to run_mode, which first picks out the modes that do their own console
 * work or need none, and then attaches the console for the rest. Those go through
 * run_console_or_test_mode, where std::visit selects the overload of ConsoleOrTestDispatch that
 * fits the mode's type. Errors travel back as values, and run_program alone turns them into text
 * and a number.
 */
#include "shell/modes.hpp"

#include "app/console.hpp"
#include "app/erase.hpp"
#include "app/gamepad_installer.hpp"
#include "shell/platform_modes.hpp"
#include "core/texts.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/threads.hpp"
#include "net/control.hpp"
#include "net/testclient.hpp"
#include "peripherals/audio.hpp"
#include "peripherals/gamepad_probe.hpp"
#include "video/snapshot.hpp"

namespace veilcast {

namespace {

// Shared by the check and the test: success prints one line, and an error is passed up to be
// logged by run_program.
Status print_gamepad_result(Result<std::string> result) {
    if (!result) return std::move(result).take_error();
    write_stdout("gamepad: " + *result + "\n");
    return {};
}

// The uninstaller ends a running copy first; this erases what the tray's item erases, with an
// empty store (the files go by name) and nothing logged: the log is among the files.
Status run_erase_data_mode() {
    auto dir = data_dir();
    if (!dir) return std::move(dir).take_error();
    // No prompt is given, since nothing pairs in this mode; the state exists because the erase
    // works on one.
    const auto control = ControlState::create(HeadsetStore{}, nullptr);
    erase_program_data(*control, *dir);
    return {};
}

// One overload for each console or test mode; an exact overload wins over the template at the end.
// The config is held by reference, so the object must not outlive the visit call.
struct ConsoleOrTestDispatch {
    const ServiceConfig& config;

    Status operator()(const mode::Console& console) const { return run_console_instance(console.pair, config); }
    Status operator()(const mode::List&) const { return run_monitor_list(); }
    Status operator()(const mode::Bench& bench) const { return run_bench_mode(bench, config); }
    Status operator()(const mode::Snapshot& snapshot) const { return write_snapshot(config, snapshot.path); }
    Status operator()(const mode::AudioProbe&) const {
        auto summary = run_audio_probe();
        if (!summary) return std::move(summary).take_error();
        write_stdout("audio: " + *summary + "\n");
        return {};
    }
    Status operator()(const mode::GamepadCheck&) const { return print_gamepad_result(run_gamepad_check()); }
    Status operator()(const mode::GamepadTest&) const {
        return print_gamepad_result(run_gamepad_test([](RumbleSender send_rumble) {
            return make_virtual_gamepads(std::move(send_rumble), std::make_shared<std::atomic<bool>>(false));
        }));
    }
    Status operator()(const mode::TestClient& test) const { return run_test_client(test.options); }
    // Dispatched by run_program before the console is attached.
    template <class Other>
    Status operator()(const Other&) const {
        // The template lets the visit compile for modes handled elsewhere. It also means that a
        // new mode without its own overload builds without complaint and ends here when it is run.
        return Error{"internal error: mode dispatched to the console modes"};
    }
};

// Finding no running instance is an answer and not an error, so the exit code is 0 either way and
// only the printed line differs.
Status run_quit_mode() {
    attach_parent_console();
    const Text answer = request_running_instance_quit() ? Text::QuitRequested : Text::QuitNotRunning;
    std::string line(text(answer));
    line += '\n';
    write_stdout(line);
    return {};
}

Status run_mode(const CommandLine& command) {
    const RunMode& chosen = command.mode;
    // The modes up to the erase return before the console is attached; quit attaches it itself
    // because it prints an answer. A new mode that prints has to come after these lines or do the
    // same.
    if (std::holds_alternative<mode::Tray>(chosen)) return run_tray_mode(command.config);
    if (std::holds_alternative<mode::Quit>(chosen)) return run_quit_mode();
    if (std::holds_alternative<mode::FirewallAdd>(chosen)) return run_firewall_mode(true, command.config.port);
    if (std::holds_alternative<mode::FirewallRemove>(chosen)) return run_firewall_mode(false, command.config.port);
    if (std::holds_alternative<mode::EraseData>(chosen)) return run_erase_data_mode();
    attach_parent_console();
    // The console modes open encoders and the sound capture on this thread: the multithreaded
    // apartment that Media Foundation and Core Audio want on Windows.
    const ThreadApartment apartment(ApartmentKind::MultiThreaded);
    // A thread that cannot join the apartment is only noted in the log and the mode still runs.
    // The apartment object lives until this function returns, and so covers the whole mode.
    if (const Status& joined = apartment.status(); !joined) log_line(joined.error().message);
    return run_console_or_test_mode(chosen, command.config);
}

}  // namespace

Status run_console_or_test_mode(const RunMode& chosen, const ServiceConfig& config) {
    return std::visit(ConsoleOrTestDispatch{config}, chosen);
}

int run_program(const std::vector<std::string>& args) {
    auto command = parse_command_line(args, process_lang_cell());
    // Argument errors go to standard error and not to the log, and the console has to be attached
    // first for them to be seen.
    if (!command) {
        attach_parent_console();
        write_stderr(command.error().message + "\n");
        return 2;
    }
    // By now the mode has returned, so its error is logged whether or not a console was attached.
    if (auto outcome = run_mode(*command); !outcome) {
        log_line("error: " + outcome.error().message);
        return 1;
    }
    return 0;
}

}  // namespace veilcast
