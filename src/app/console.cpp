/*
 * Runs the program's terminal modes: the streaming service, the monitor list and the bench. The
 * service loads the paired devices, builds the shared control state and publishes its quit flag
 * for the stop handler before it opens the network and runs. The bench opens a capture, settles
 * the stream size and then picks an encoder for that size, printing what it uses as it goes.
 * Platform work comes in through SessionBackends, the lister and the environment. A failing step
 * returns its error and nothing after it starts, except for priorities, whose failure is only
 * printed.
 */
#include "app/console.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/console.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "net/devices.hpp"
#include "net/pairing.hpp"
#include "video/stream_rules.hpp"
#include "video/priority.hpp"

namespace veilcast {

namespace {

// The handler reaches quit through a plain atomic pointer: lock-free, so usable from a signal.
std::atomic<std::atomic<bool>*> g_console_quit{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

std::mutex g_hooked_mutex;
// Nothing is ever taken out, so each hooked state, and with it the flag g_console_quit points to,
// lives until the program ends.
std::vector<std::shared_ptr<ControlState>>& hooked_states() {
    static std::vector<std::shared_ptr<ControlState>> states;
    return states;
}

}  // namespace

void set_console_stop_hook(std::shared_ptr<ControlState> state) {
    std::lock_guard<std::mutex> lock(g_hooked_mutex);
    // Taken before the move below, which leaves state empty. The pointer is published last, when
    // the list already holds the state.
    std::atomic<bool>* quit = &state->quit;
    hooked_states().push_back(std::move(state));
    g_console_quit.store(quit);
}

// Only atomic operations and no lock, because it may run inside a signal handler. Before the first
// hook the pointer is null and nothing happens.
void console_stop_requested() {
    if (std::atomic<bool>* quit = g_console_quit.load()) quit->store(true);
}

Status run_console_service(bool pair, const ServiceConfig& config, const SessionBackends& backends) {
    auto store = load();
    if (!store) return std::move(store).take_error();
    std::shared_ptr<ControlState> state = ControlState::create(std::move(*store), console_pairing_prompt());
    // The hook is set before the handler exists, so no event finds it empty.
    set_console_stop_hook(state);
    install_console_stop_handler(&console_stop_requested);
    if (pair) {
        state->open_pairing(now());
        log_line("pairing open for 2 minutes");
    }
    // The port first: a second copy ends here, before it opens any capture or encoder.
    auto network = ServiceEndpoint::open(config, state, backends);
    if (!network) return std::move(network).take_error();
    run_service(config, state, **network, backends);
    return {};
}

std::string monitor_list_line(std::size_t index, const MonitorInfo& monitor) {
    // A screen whose place and size the desktop tells only once it is chosen (the portal's).
    if (monitor.rect == DesktopRect{}) return format("[{}] {}: {}", index, monitor.name, monitor.adapter);
    // Size is the difference of the edges, and a screen left of the origin has a negative
    // position: left -1920, right 0, top 0, bottom 1080 prints 1920x1080 @(-1920,0).
    return format("[{}] {} {}x{} @({},{}) on {} (vendor {:04X})", index, monitor.name,
                  monitor.rect.right - monitor.rect.left, monitor.rect.bottom - monitor.rect.top, monitor.rect.left,
                  monitor.rect.top, monitor.adapter, monitor.vendor);
}

// The lines are printed only once the whole list is in hand, so a failed listing prints none.
Status run_monitor_list(const MonitorLister& list, const LineOut& print) {
    auto monitors = list();
    if (!monitors) return std::move(monitors).take_error();
    for (std::size_t i = 0; i < monitors->size(); ++i) print(monitor_list_line(i, (*monitors)[i]));
    return {};
}

std::string bench_capture_line(const MonitorInfo& monitor, std::uint32_t desktop_width, std::uint32_t desktop_height) {
    return format("capture {} {}x{} on {} (vendor {:04X})", monitor.name, desktop_width, desktop_height,
                  monitor.adapter, monitor.vendor);
}

std::string bench_encoder_line(const std::string& encoder_name, Codec codec, std::uint32_t width, std::uint32_t height,
                               std::uint32_t bitrate_kbps, std::uint32_t preset) {
    return format("encoder {} {} {}x{} {} kbps P{}", encoder_name, codec_enumerator_name(codec), width, height,
                  bitrate_kbps, preset);
}

Status run_bench_mode(const mode::Bench& bench, const ServiceConfig& config, const SessionBackends& backends,
                      const BenchEnvironment& environment) {
    auto opened = backends.open_capture(config.monitor_index);
    if (!opened) return std::move(opened).take_error();
    // Refers into opened, which is declared before the encoder and so outlives it and the targets
    // that draw on the capture.
    DesktopCapture& capture = **opened;
    environment.print(bench_capture_line(capture.monitor(), capture.desktop_width(), capture.desktop_height()));
    if (config.raise_priority) {
        const std::vector<std::string> failed = backends.raise_priorities(capture);
        if (!failed.empty()) environment.print(priority_failure_line(failed));
    }
    // 0 keeps the size the capture starts with. The resize has to come before the encoder is
    // configured, as the width and height are read back from the capture just below.
    if (config.fixed_width != 0) {
        const StreamSize size = stream_size(capture.desktop_width(), capture.desktop_height(), config.fixed_width);
        if (auto resized = capture.set_stream_size(size.width, size.height); !resized) return resized;
    }

    EncoderConfig encoder_config;
    encoder_config.width = capture.stream_width();
    encoder_config.height = capture.stream_height();
    encoder_config.fps = config.fps;
    encoder_config.bitrate_kbps = config.bitrate_kbps;
    encoder_config.preset = config.preset;
    const std::vector<EncoderCandidate> candidates = backends.encoders(capture, encoder_config);
    // The bench measures what was asked for: no fallback to the automatic codec order.
    const CodecChoice codec = config.codec_override ? codec_choice_of(*config.codec_override) : CodecChoice::Auto;
    const FrameTargetSource targets = [&capture](FrameFormat format) { return capture.frame_target(format); };
    auto encoder = open_encoder(candidates, targets, config.encoder_override, codec);
    if (!encoder) return std::move(encoder).take_error();
    environment.print(bench_encoder_line((*encoder)->name(), (*encoder)->codec(), encoder_config.width,
                                         encoder_config.height, config.bitrate_kbps, config.preset));
    return run_bench(capture, **encoder, bench.frames, config.fps, bench.out_path, environment);
}

}  // namespace veilcast
