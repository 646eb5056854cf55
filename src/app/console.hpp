// The console service (--console) and the video test modes of the terminal: the monitor list
// (--list), the encoding bench (--bench) and the snapshot (--snapshot, in video/snapshot.hpp).
// The console service runs the streaming service on the calling thread until a console control
// event (Ctrl-C, closing the console; SIGINT or SIGTERM on Linux) sets quit through the stop hook.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/cli.hpp"
#include "net/control.hpp"
#include "core/error.hpp"
#include "video/bench.hpp"
#include "video/capture.hpp"
#include "video/service.hpp"

namespace veilcast {

// ---- Console service -----------------------------------------------------------------------

// Puts `state` into the console stop hook. Earlier states stay alive for the process's life, so
// that a handler running at that moment never touches a released one.
void set_console_stop_hook(std::shared_ptr<ControlState> state);
// What the console control handler does for any event: sets quit in the hooked state, if any.
// Only an atomic store: safe inside a signal handler.
void console_stop_requested();

// The paired-headset store, the control state with the console's pairing prompt, the stop
// hook, "pairing open for 2 minutes" with `pair`, the service's socket ("listening on UDP
// {port} ({n} paired headset(s))"; a port in use ends the mode with its error, before any
// capture is opened), then the streaming service until quit.
Status run_console_service(bool pair, const ServiceConfig& config, const SessionBackends& backends = {});

// ---- Monitor list --------------------------------------------------------------------------

// "[{i}] {name} {w}x{h} @({left},{top}) on {adapter} (vendor {vendor:04X})"; a screen without a
// place or size yet (the portal's): "[{i}] {name}: {adapter}"
std::string monitor_list_line(std::size_t index, const MonitorInfo& monitor);
Status run_monitor_list(const MonitorLister& list = &veilcast::list_monitors, const LineOut& print = &print_line);

// ---- Encoding bench ------------------------------------------------------------------------

// "capture {name} {w}x{h} on {adapter} (vendor {vendor:04X})"
std::string bench_capture_line(const MonitorInfo& monitor, std::uint32_t desktop_width, std::uint32_t desktop_height);
// "encoder {name} {codec} {w}x{h} {kbps} kbps P{preset}"
std::string bench_encoder_line(const std::string& encoder_name, Codec codec, std::uint32_t width, std::uint32_t height,
                               std::uint32_t bitrate_kbps, std::uint32_t preset);

// The capture of `monitor_index` and its line, the priorities (their failures printed), the
// fixed stream size, the encoder (no codec fallback) and its line, then the bench.
Status run_bench_mode(const mode::Bench& bench, const ServiceConfig& config, const SessionBackends& backends = {},
                      const BenchEnvironment& environment = {});

}  // namespace veilcast
