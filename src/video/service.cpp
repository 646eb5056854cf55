#include "video/service.hpp"

#include <algorithm>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "net/send_path.hpp"
#include "net/server.hpp"
#include "net/udp.hpp"
#include "video/cursor.hpp"
#include "video/priority.hpp"
#include "video/session_messages.hpp"

namespace veilcast {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A negative duration counts as 0, so the latency figures built from it cannot go below zero.
double milliseconds_of(Duration duration) {
    const double ms = std::chrono::duration<double, std::milli>(duration).count();
    return ms > 0 ? ms : 0.0;
}

}  // namespace

// ---- Backoff -------------------------------------------------------------------------------

BackoffStep backoff_after_error(seconds backoff, Duration session_length) {
    // A session that ran long enough counts as healthy, so its failure starts the waits from the
    // beginning instead of continuing the earlier series.
    const seconds wait = session_length > kLongSession ? kFirstBackoff : backoff;
    // The wait doubles while it is under 8 s: 4 s is followed by 8 s, and 8 s by kLongestBackoff.
    const seconds next = wait < seconds(8) ? 2 * wait : kLongestBackoff;
    return BackoffStep{wait, next};
}

bool wait_unless_quit(const std::atomic<bool>& quit, Instant until, const SessionClock& clock,
                      const BackoffSleeper& sleep_slice) {
    while (!quit.load()) {
        if (clock() >= until) return false;
        sleep_slice();
    }
    return true;
}

// ---- Backends ------------------------------------------------------------------------------

std::vector<EncoderCandidate> platform_session_encoders(const DesktopCapture& capture, const EncoderConfig& config) {
    return platform_encoder_candidates(capture.monitor().vendor, config);
}

std::vector<std::string> platform_raise_priorities(const DesktopCapture& capture) {
    return raise_priorities(capture.d3d11_device());
}

// ---- Rules ---------------------------------------------------------------------------------

std::size_t choose_monitor(std::span<const MonitorInfo> monitors, const std::optional<std::string>& monitor_choice,
                           std::size_t monitor_index) {
    if (monitor_choice) {
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (monitors[i].name == *monitor_choice) return i;
        }
    }
    if (monitor_index != 0) return monitor_index;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].rect.left == 0 && monitors[i].rect.top == 0) return i;
    }
    return 0;
}

std::uint32_t monitor_scale_percent(std::optional<std::uint32_t> dpi) {
    // An unknown or implausibly low value counts as unscaled.
    if (!dpi || *dpi < 48) return 100;
    // 96 dpi is 100 %, and adding 48, half the divisor, rounds to the nearest: 144 dpi gives 150
    // and 125 dpi gives 130.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(*dpi) * 100 + 48) / 96);
}

CodecChoice session_codec_choice(const ServiceConfig& config, CodecChoice stored_choice) {
    if (config.codec_override) return codec_choice_of(*config.codec_override);
    return stored_choice;
}

SessionStatus session_status(const StatusInputs& inputs, Lang lang) {
    if (inputs.paused) return {StatusKind::Neutral, std::string(text(Text::StatusPaused, lang))};
    if (!inputs.headset_name) {
        if (inputs.pairing_open) {
            return {StatusKind::Pairing, std::string(text(Text::StatusPairing, lang))};
        }
        const Text waiting = inputs.paired_headsets > 0 ? Text::StatusWaiting : Text::StatusNoHeadset;
        return {StatusKind::Neutral, std::string(text(waiting, lang))};
    }
    return {StatusKind::Connected,
            format(text(Text::StatusConnected, lang), *inputs.headset_name, codec_display_name(inputs.codec))};
}

std::string error_status_text(const std::string& message, Lang lang) {
    return format(text(Text::StatusError, lang), message);
}

std::string port_unavailable_message(std::uint16_t port, const std::string& error) {
    return format("UDP port {} unavailable ({}) - is veilcast already running?", port, error);
}

std::string listening_log_line(std::uint16_t port, std::size_t paired_headsets) {
    return format("listening on UDP {} ({} paired headset(s))", port, paired_headsets);
}

std::string capture_log_line(const MonitorInfo& monitor, std::uint32_t desktop_width, std::uint32_t desktop_height,
                             std::uint32_t scale_percent, const std::string& encoder_name, Codec codec,
                             std::uint32_t bitrate_kbps) {
    return format("capture {} {}x{} (scale {} %) on {}, encoder {} {} {} kbps", monitor.name, desktop_width,
                  desktop_height, scale_percent, monitor.adapter, encoder_name, codec_enumerator_name(codec),
                  bitrate_kbps);
}

std::string latency_log_line(std::span<const LatencySample> samples, std::uint32_t width, std::uint32_t height,
                             std::uint32_t fps) {
    struct Series {
        double sum = 0;
        double max = 0;
        void add(double value) {
            sum += value;
            max = std::max(max, value);
        }
    };
    Series wait;
    Series encode;
    Series send;
    for (const LatencySample& sample : samples) {
        wait.add(sample.wait_ms);
        encode.add(sample.encode_ms);
        send.add(sample.send_ms);
    }
    const double n = samples.empty() ? 1.0 : static_cast<double>(samples.size());
    return format(
        "latency PC ({} frames {}x{} @{}): wait {:.1}/{:.1} ms, encode {:.1}/{:.1} ms, "
        "send {:.1}/{:.1} ms (avg/max)",
        samples.size(), width, height, fps, wait.sum / n, wait.max, encode.sum / n, encode.max, send.sum / n, send.max);
}

PointerMessage pointer_position_message(const PointerState& pointer, std::uint32_t desktop_width,
                                        std::uint32_t desktop_height) {
    PointerMessage message;
    message.visible = pointer.visible && pointer.shape_serial != 0;
    message.x = pointer_wire_coordinate(static_cast<std::int64_t>(pointer.x) + pointer.shape_info.hot_x, desktop_width);
    message.y =
        pointer_wire_coordinate(static_cast<std::int64_t>(pointer.y) + pointer.shape_info.hot_y, desktop_height);
    message.shape_serial = pointer.shape_serial;
    return message;
}

bool pointer_message_due(const std::optional<PointerMessage>& last_sent, const PointerMessage& next,
                         Duration since_last) {
    if (!last_sent || *last_sent != next) return since_last >= kPointerMinInterval;
    return since_last > kPointerRepeat;
}

Result<std::unique_ptr<Encoder>> open_session_encoder(DesktopCapture& capture, const ServiceConfig& config,
                                                      const ControlState& control, std::uint32_t bitrate_kbps,
                                                      std::uint32_t fps, const EncoderCandidates& encoders) {
    EncoderConfig encoder_config;
    encoder_config.width = capture.stream_width();
    encoder_config.height = capture.stream_height();
    encoder_config.fps = fps;
    encoder_config.bitrate_kbps = bitrate_kbps;
    encoder_config.preset = config.preset;
    const std::vector<EncoderCandidate> candidates = encoders(capture, encoder_config);
    const CodecChoice choice = session_codec_choice(config, control.codec_choice.load());
    const FrameTargetSource targets = [&capture](FrameFormat format) { return capture.frame_target(format); };

    auto opened = open_encoder(candidates, targets, config.encoder_override, choice);
    const std::optional<Codec> fixed = chosen_codec(choice);
    if (opened || config.codec_override || !fixed) return opened;
    // A codec chosen in the settings that this GPU cannot encode: the automatic order instead,
    // for this session only (the setting keeps its value).
    log_line(encoder_fallback_log_line(*fixed, opened.error().message));
    return open_encoder(candidates, targets, config.encoder_override, CodecChoice::Auto);
}

// ---- The service's network -----------------------------------------------------------------

Result<std::unique_ptr<ServiceEndpoint>> ServiceEndpoint::open(const ServiceConfig& config,
                                                               std::shared_ptr<ControlState> control,
                                                               const SessionBackends& backends) {
    auto socket = UdpSocket::bind(SocketAddress{config.bind_addr, config.port});
    if (!socket) return make_error(port_unavailable_message(config.port, socket.error().message));
    const std::uint16_t port = socket->local_address() ? socket->local_address()->port : config.port;
    const std::size_t paired = control->with_store([](const HeadsetStore& store) { return store.headsets.size(); });
    log_line(listening_log_line(port, paired));

    std::unique_ptr<ServiceEndpoint> network(new ServiceEndpoint);
    network->endpoint_ = std::make_shared<Endpoint>(std::move(*socket), create_qos_flows());
    // Until a session hands over its own: nothing to inject into, no gamepads.
    auto receiver = start_receive_loop(network->endpoint_, control, config.allow_public, {});
    if (!receiver) return std::move(receiver).take_error();
    network->receive_thread_ = std::move(*receiver);
    if (backends.start_audio) {
        auto audio = backends.start_audio(network->endpoint_, control->audio_enabled);
        if (!audio) return std::move(audio).take_error();  // the destructor stops "rx"
        network->audio_thread_ = std::move(*audio);
    }
    return network;
}

ServiceEndpoint::~ServiceEndpoint() {
    if (endpoint_) endpoint_->stop.store(true);
    if (audio_thread_.joinable()) audio_thread_.join();
    if (receive_thread_.joinable()) receive_thread_.join();
}

// ---- Session -------------------------------------------------------------------------------

StreamSession::StreamSession(const ServiceConfig& config, std::shared_ptr<ControlState> control,
                             std::shared_ptr<Endpoint> endpoint, SessionBackends backends)
    : config_(config), control_(std::move(control)), backends_(std::move(backends)), endpoint_(std::move(endpoint)) {}

Result<std::unique_ptr<StreamSession>> StreamSession::open(const ServiceConfig& config,
                                                           std::shared_ptr<ControlState> control,
                                                           std::shared_ptr<Endpoint> endpoint,
                                                           SessionBackends backends) {
    std::unique_ptr<StreamSession> session(
        new StreamSession(config, std::move(control), std::move(endpoint), std::move(backends)));
    // On an error the destructor releases what exists, in the end order.
    if (auto ready = session->set_up(); !ready) return std::move(ready).take_error();
    return session;
}

Status StreamSession::set_up() {
    // The monitor: a failed listing counts as none.
    std::vector<MonitorInfo> monitors;
    if (auto listed = backends_.list_monitors()) monitors = std::move(*listed);
    const std::size_t index = choose_monitor(monitors, control_->monitor_choice(), config_.monitor_index);

    // Its capture, and the tray's note of what is displayed.
    auto capture = backends_.open_capture(index);
    if (!capture) return std::move(capture).take_error();
    capture_ = std::move(*capture);
    control_->set_displayed_monitor(capture_->monitor().name);

    // The streaming threads' priorities (a refusal is logged and the session goes on).
    if (config_.raise_priority) {
        const std::vector<std::string> failed = backends_.raise_priorities(*capture_);
        if (!failed.empty()) log_line(priority_failure_line(failed));
    }
    control_->restart.store(false);

    // A width from the command line applies from the start; otherwise the desktop's size
    // until the headset asks for another.
    if (config_.fixed_width != 0) {
        const StreamSize size = stream_size(capture_->desktop_width(), capture_->desktop_height(), config_.fixed_width);
        if (auto resized = capture_->set_stream_size(size.width, size.height); !resized) {
            return resized;
        }
    }

    // The bitrate the session starts from, the encoder for the capture, and the log line that
    // names both.
    fps_ = config_.fps;
    bitrate_ = start_bitrate(config_.bitrate_kbps, fps_);
    auto encoder = open_session_encoder(*capture_, config_, *control_, bitrate_.current, fps_, backends_.encoders);
    if (!encoder) return std::move(encoder).take_error();
    encoder_ = std::move(*encoder);
    log_line(capture_log_line(capture_->monitor(), capture_->desktop_width(), capture_->desktop_height(),
                              monitor_scale_percent(capture_->monitor_dpi()), encoder_->name(), encoder_->codec(),
                              bitrate_.current));

    // The Endpoint: this session's stream (its info replaces the error a failed session
    // left), pacing and key-frame spacing. A headset that stayed connected since the last
    // session learns the new stream at once, and its first picture from this encoder is a key
    // frame; its loss counters so far are not this session's.
    const Instant start = backends_.clock();
    endpoint_->set_last_forced_key_frame(start - kKeyFrameSpacing);
    endpoint_->set_stream_info(current_stream_info());
    set_pacing_rate();
    endpoint_->key_frame_requested.store(true);
    (void)send_status(*endpoint_);  // nothing without a peer
    const LossReport loss = endpoint_->loss_report();
    rebase_bitrate(bitrate_, loss.frames_received, loss.frames_lost);

    // The input and gamepad sinks, for the receive loop to take on its next turn.
    endpoint_->offer_sinks(create_sinks());
    sinks_handed_ = true;

    // The loop's state.
    pacing_ = start_pacing(fps_, start);
    stream_check_ = start_stream_check(start);
    last_status_ = start - seconds(1);
    last_pointer_time_ = start - seconds(1);
    last_shape_attempt_ = start - seconds(1);
    latency_.reserve(1024);
    latency_window_start_ = start;
    return {};
}

StreamSession::~StreamSession() {
    if (sinks_handed_) endpoint_->offer_sinks({});
    encoder_.reset();
    capture_.reset();
}

bool StreamSession::running() const { return !control_->quit.load() && !control_->restart.load(); }

StreamInfo StreamSession::current_stream_info() const {
    StreamInfo info;
    info.stream_width = capture_->stream_width();
    info.stream_height = capture_->stream_height();
    info.desktop_width = capture_->desktop_width();
    info.desktop_height = capture_->desktop_height();
    // Capped at 500: 600 dpi works out to 625 % and is sent as 500.
    info.dpi_scale_percent = std::min<std::uint32_t>(monitor_scale_percent(capture_->monitor_dpi()), 500);
    info.frame_rate = fps_;
    info.codec = encoder_->codec();
    return info;
}

PeripheralSinks StreamSession::create_sinks() {
    PeripheralSinks sinks;
    if (backends_.create_injector) {
        if (auto injector = backends_.create_injector(*capture_)) {
            log_line(format("input: {}", (*injector)->name()));
            const DesktopRect& rect = capture_->monitor().rect;
            sinks.input =
                make_input_sink(std::move(injector).value(), MonitorRect{rect.left, rect.top, rect.right, rect.bottom});
        } else {
            log_line(format("input: {}", injector.error().message));
        }
    }
    if (backends_.create_gamepads) {
        sinks.gamepads = backends_.create_gamepads(
            [endpoint = endpoint_](const RumbleMessage& rumble) { send_rumble(*endpoint, rumble); },
            control_->driver_missing);
    }
    return sinks;
}

// Must be called after each change of bitrate_.current, or frames go on being sent at the pace of
// the old bitrate.
void StreamSession::set_pacing_rate() { endpoint_->pacing_rate.store(pacing_rate(bitrate_.current)); }

Status StreamSession::run_pass() {
    Instant now = backends_.clock();
    update_status(now);

    const bool connected = endpoint_->connected();
    const bool streaming = connected && !control_->paused.load();
    const std::uint32_t timeout = streaming ? acquire_timeout_ms(pacing_, now) : kIdleAcquireTimeoutMs;
    // A mode change ends the session; the next one captures the new mode.
    auto acquired = acquire_change(*capture_, timeout);
    if (!acquired) return std::move(acquired).take_error();
    now = backends_.clock();
    const bool changed = *acquired;
    if (changed) note_desktop_change(pacing_, now);

    // Nothing is encoded without a headset or while paused.
    if (!streaming) {
        if (!connected) restore_bitrate();
        // Nothing is encoded while idle: the latency of the first streamed frame counts from
        // the desktop changes seen while streaming, not from the start of the idle spell.
        pacing_.first_new.reset();
        return {};
    }

    follow_pointer_mode();
    if (endpoint_->headset_draws_pointer.load()) send_pointer_messages(now);

    if (stream_check_due(stream_check_, now)) {
        StreamCheckInputs inputs;
        inputs.desktop_width = capture_->desktop_width();
        inputs.desktop_height = capture_->desktop_height();
        inputs.current_size = StreamSize{capture_->stream_width(), capture_->stream_height()};
        inputs.fixed_width = config_.fixed_width;
        inputs.headset_width = endpoint_->requested_width.load();
        inputs.fps = fps_;
        inputs.configured_fps = config_.fps;
        inputs.fps_fixed = config_.fps_fixed;
        inputs.display_rate = endpoint_->display_rate.load();
        const StreamCheckResult check = check_stream(stream_check_, now, inputs);
        if (check.reconfigure()) return reconfigure(check, now);
        adapt_bitrate_now();
    }

    // A key-frame request is served at most every 250 ms; a later pass serves a waiting one.
    if (endpoint_->key_frame_requested.load()) {
        const std::optional<Instant> last = endpoint_->last_forced_key_frame();
        if (!last || now - *last >= kKeyFrameSpacing) {
            endpoint_->set_last_forced_key_frame(now);
            endpoint_->key_frame_requested.store(false);
            return encode_and_send(true, now);
        }
    }

    if (pacing_.pending && should_encode(pacing_, now, changed)) return encode_and_send(false, now);
    return {};
}

void StreamSession::update_status(Instant now) {
    if (now - last_status_ <= kStatusRefresh) return;
    StatusInputs inputs;
    inputs.paused = control_->paused.load();
    inputs.headset_name = endpoint_->connected_name();
    inputs.pairing_open = !inputs.paused && !inputs.headset_name && control_->pairing_open(now);
    inputs.paired_headsets = control_->with_store([](const HeadsetStore& store) { return store.headsets.size(); });
    inputs.codec = encoder_->codec();
    SessionStatus status = session_status(inputs, process_lang());
    control_->set_status(status.kind, std::move(status.text));
    last_status_ = now;
}

void StreamSession::restore_bitrate() {
    const bool changed =
        restore_maximum_bitrate(bitrate_, [this](std::uint32_t kbps) { return encoder_->set_bitrate(kbps); });
    if (changed) set_pacing_rate();
}

void StreamSession::follow_pointer_mode() {
    const bool draw = !endpoint_->headset_draws_pointer.load();
    // Acts on a change of mode alone; otherwise each pass would mark the picture pending and
    // unchanged frames would be encoded.
    if (capture_->draw_pointer() == draw) return;
    capture_->set_draw_pointer(draw);
    // new_count is not raised, so without a desktop change in the same pass the frame goes out by
    // the late rule, P/8 after the deadline.
    pacing_.pending = true;  // the picture changes with or without the pointer
}

void StreamSession::send_pointer_messages(Instant now) {
    const PointerState& pointer = capture_->pointer();
    const PointerMessage position =
        pointer_position_message(pointer, capture_->desktop_width(), capture_->desktop_height());
    if (pointer_message_due(last_pointer_sent_, position, now - last_pointer_time_)) {
        send_pointer_position(*endpoint_, position);
        last_pointer_sent_ = position;
        last_pointer_time_ = now;
    }

    const std::uint32_t serial = pointer.shape_serial;
    if (serial == 0 || serial == endpoint_->headset_pointer_serial.load() ||
        now - last_shape_attempt_ < kPointerShapeInterval) {
        return;
    }
    last_shape_attempt_ = now;
    if (!headset_shape_ || headset_shape_->serial != serial) {
        headset_shape_.reset();
        const std::optional<veilcast::PointerImage> image = convert_pointer_shape(pointer.shape, pointer.shape_info);
        if (!image) return;
        const PointerHotSpot hot = headset_hot_spot(pointer.shape_info, *image);
        headset_shape_ = HeadsetShape{serial,
                                      headset_pointer_image(*image),
                                      static_cast<std::uint16_t>(image->width),
                                      static_cast<std::uint16_t>(image->height),
                                      hot.x,
                                      hot.y};
    }
    send_headset_pointer_shape(*endpoint_, serial, headset_shape_->width, headset_shape_->height, headset_shape_->hot_x,
                               headset_shape_->hot_y, headset_shape_->rgba);
}

void StreamSession::adapt_bitrate_now() {
    const LossReport loss = endpoint_->loss_report();
    const auto change = adapt_bitrate(bitrate_, loss.frames_received, loss.frames_lost,
                                      [this](std::uint32_t kbps) { return encoder_->set_bitrate(kbps); });
    if (!change) return;
    log_line(bitrate_change_log_line(*change));
    set_pacing_rate();
}

Status StreamSession::reconfigure(const StreamCheckResult& check, Instant now) {
    if (check.new_size) {
        if (auto resized = capture_->set_stream_size(check.new_size->width, check.new_size->height); !resized) {
            return resized;
        }
        log_line(format("stream size {}x{} (headset asked for {} px wide)", check.new_size->width,
                        check.new_size->height, check.requested_width));
    }
    if (check.new_fps) {
        fps_ = *check.new_fps;
        set_pacing_frame_rate(pacing_, fps_);
        set_bitrate_frame_rate(bitrate_, fps_);
        set_pacing_rate();
        log_line(format("stream {} fps (headset display {} Hz), bitrate {} kbps (max {})", fps_,
                        endpoint_->display_rate.load(), bitrate_.current, bitrate_.maximum));
    }

    // The old encoder goes only once the new one is open.
    auto encoder = open_session_encoder(*capture_, config_, *control_, bitrate_.current, fps_, backends_.encoders);
    if (!encoder) return std::move(encoder).take_error();
    encoder_ = std::move(*encoder);

    endpoint_->set_stream_info(current_stream_info());
    send_status(*endpoint_);  // nothing without a peer

    // The next frame is a key frame, whatever the spacing of forced ones.
    endpoint_->set_last_forced_key_frame(now - kKeyFrameSpacing);
    endpoint_->key_frame_requested.store(true);
    const LossReport loss = endpoint_->loss_report();
    rebase_bitrate(bitrate_, loss.frames_received, loss.frames_lost);
    pacing_.pending = true;
    return {};
}

Status StreamSession::encode_and_send(bool keyframe, Instant decided_at) {
    const Instant t0 = backends_.clock();
    if (auto composed = capture_->compose_frame(); !composed) return composed;
    auto frame = encoder_->encode(keyframe);
    if (!frame) return std::move(frame).take_error();
    const Instant t1 = backends_.clock();
    send_frame(*endpoint_, frame_number_, frame->keyframe, frame->data);
    const Instant t2 = backends_.clock();

    LatencySample sample;
    sample.wait_ms = pacing_.first_new ? milliseconds_of(t0 - *pacing_.first_new) : 0.0;
    sample.encode_ms = milliseconds_of(t1 - t0);
    sample.send_ms = milliseconds_of(t2 - t1);
    on_frame_encoded(pacing_, decided_at);
    ++frame_number_;  // a frame that was too large to send still takes its number
    record_latency(sample, t2);
    return {};
}

void StreamSession::record_latency(const LatencySample& sample, Instant now) {
    // Added before the window is tested, so the frame that closes a window is part of its figures.
    // Without frames no line is logged, however long the window lasts.
    latency_.push_back(sample);
    if (now - latency_window_start_ < kLatencyWindow) return;
    log_line(latency_log_line(latency_, capture_->stream_width(), capture_->stream_height(), fps_));
    // Clearing keeps the reserved memory for the next window.
    latency_.clear();
    latency_window_start_ = now;
}

Status run_session(const ServiceConfig& config, const std::shared_ptr<ControlState>& control,
                   const std::shared_ptr<Endpoint>& endpoint, const SessionBackends& backends) {
    auto session = StreamSession::open(config, control, endpoint, backends);
    if (!session) return std::move(session).take_error();
    while ((*session)->running()) {
        if (auto pass = (*session)->run_pass(); !pass) return pass;
    }
    return {};
}

namespace {

// After a failure: the log line, the status, and the wait of the backoff (quit ends it).
class FailureBackoff {
public:
    FailureBackoff(const std::shared_ptr<ControlState>& control, const SessionBackends& backends)
        : control_(control), backends_(backends) {}

    void succeeded() { backoff_ = kFirstBackoff; }

    void failed(const std::string& message, Instant started) {
        log_line("service error: " + message);
        control_->set_error_status(error_status_text(message, process_lang()));
        const BackoffStep step = backoff_after_error(backoff_, backends_.clock() - started);
        wait_unless_quit(control_->quit, backends_.clock() + step.wait, backends_.clock, backends_.sleep_slice);
        backoff_ = step.backoff;
    }

private:
    const std::shared_ptr<ControlState>& control_;
    const SessionBackends& backends_;
    std::chrono::seconds backoff_ = kFirstBackoff;
};

}  // namespace

void run_service(const ServiceConfig& config, const std::shared_ptr<ControlState>& control, ServiceEndpoint& network,
                 const SessionBackends& backends) {
    const std::shared_ptr<Endpoint>& endpoint = network.endpoint();
    FailureBackoff backoff(control, backends);
    while (!control->quit.load()) {
        const Instant started = backends.clock();
        const Status outcome = run_session(config, control, endpoint, backends);
        if (outcome) {
            backoff.succeeded();
            continue;  // at once, unless quit was the reason
        }
        // A headset connected now or during the backoff learns why nothing streams.
        endpoint->set_host_error(outcome.error().message);
        backoff.failed(outcome.error().message, started);
    }
}

void run_service(const ServiceConfig& config, const std::shared_ptr<ControlState>& control,
                 const SessionBackends& backends) {
    FailureBackoff backoff(control, backends);
    while (!control->quit.load()) {
        const Instant started = backends.clock();
        auto network = ServiceEndpoint::open(config, control, backends);
        if (network) {
            run_service(config, control, **network, backends);
            return;
        }
        backoff.failed(network.error().message, started);
    }
}

}  // namespace veilcast
