// The streaming service: the UDP socket bound once, with its Endpoint and the "rx" and "audio"
// threads for the service's whole run (pairing and HELLO are answered while no session can
// start, and the headset learns why from STATUS), and over it sessions one after another until
// quit, with a growing backoff after a failed one. A session owns the capture of one monitor,
// one encoder, the sinks it hands to the receive loop, and the per-frame loop that waits for
// desktop changes, encodes when the pacing rules say so and hands each frame to the send path;
// it follows the headset's width and display rate, its losses (bitrate) and, when the headset
// draws the pointer, sends the pointer's position and shape. The platform's pieces come in
// through SessionBackends, so tests drive the service with a fake capture, fake encoders, and a
// clock and a backoff sleep of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "video/service_config.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/texts.hpp"
#include "encoder/encoder.hpp"
#include "net/control.hpp"
#include "net/endpoint.hpp"
#include "net/peripheral_sinks.hpp"
#include "net/protocol.hpp"
#include "peripherals/audio.hpp"
#include "peripherals/gamepad.hpp"
#include "peripherals/input.hpp"
#include "video/capture.hpp"
#include "video/stream_rules.hpp"

namespace veilcast {

// ---- Backoff between failed sessions -------------------------------------------------------

inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kLongestBackoff{15};
inline constexpr Duration kLongSession = std::chrono::seconds(30);
inline constexpr Duration kBackoffSlice = std::chrono::milliseconds(100);

struct BackoffStep {
    std::chrono::seconds wait;     // before the next session
    std::chrono::seconds backoff;  // the backoff that follows
    bool operator==(const BackoffStep&) const = default;
};

// After a failed session: wait the backoff, or 1 s when the session ran more than 30 s; the next
// backoff doubles the wait below 8 s, else 15 s. Quick failures wait 1, 2, 4, 8, 15, 15, … s.
BackoffStep backoff_after_error(std::chrono::seconds backoff, Duration session_length);

// Platform: sleeps one 100 ms slice (a high-resolution waitable timer on Windows).
void sleep_backoff_slice();

using SessionClock = std::function<Instant()>;
using BackoffSleeper = std::function<void()>;  // one slice of the backoff

// Sleeps in slices until `clock` reaches `until`; true when `quit`, looked at between slices,
// ended the wait early.
bool wait_unless_quit(const std::atomic<bool>& quit, Instant until, const SessionClock& clock,
                      const BackoffSleeper& sleep_slice);

// ---- What a session is made of -------------------------------------------------------------

using MonitorLister = std::function<Result<std::vector<MonitorInfo>>()>;
using CaptureOpener = std::function<Result<std::unique_ptr<DesktopCapture>>(std::size_t index)>;
using EncoderCandidates = std::function<std::vector<EncoderCandidate>(const DesktopCapture&, const EncoderConfig&)>;
// The names of the priority steps that failed (see video/priority.hpp).
using PriorityRaiser = std::function<std::vector<std::string>(const DesktopCapture&)>;

// The platform's encoders for the capture's picture and adapter.
std::vector<EncoderCandidate> platform_session_encoders(const DesktopCapture& capture, const EncoderConfig& config);
std::vector<std::string> platform_raise_priorities(const DesktopCapture& capture);

// Starts the "audio" thread for a session's Endpoint with the sound switch.
using AudioStarter = std::function<Result<std::thread>(std::shared_ptr<Endpoint>, std::shared_ptr<std::atomic<bool>>)>;
// The platform's keyboard and mouse injector (without one the session logs "input: {error}"
// once and injects nothing).
using InjectorFactory = std::function<Result<std::unique_ptr<InputInjector>>()>;
// The virtual gamepads, with their way back to the headset and the ControlState's driver-missing
// cell; empty: states go nowhere (the relative mouse they carry is still injected).
using GamepadSinkFactory =
    std::function<std::unique_ptr<GamepadSink>(RumbleSender, std::shared_ptr<std::atomic<bool>> driver_missing)>;

struct SessionBackends {
    MonitorLister list_monitors = &veilcast::list_monitors;
    CaptureOpener open_capture = &veilcast::open_capture;
    EncoderCandidates encoders = &platform_session_encoders;
    PriorityRaiser raise_priorities = &platform_raise_priorities;
    SessionClock clock = &veilcast::now;  // the sessions' and the backoff's time
    BackoffSleeper sleep_slice = &sleep_backoff_slice;
    AudioStarter start_audio = &start_audio_thread;            // empty: no sound
    InjectorFactory create_injector = &create_input_injector;  // empty: no input
    GamepadSinkFactory create_gamepads = &make_virtual_gamepads;
};

// ---- The session's rules -------------------------------------------------------------------

// The monitor to capture: the one named by the tray's choice when it is listed; otherwise
// `monitor_index` when not 0; otherwise the first monitor at the desktop origin (the primary),
// or 0 when none is.
std::size_t choose_monitor(std::span<const MonitorInfo> monitors, const std::optional<std::string>& monitor_choice,
                           std::size_t monitor_index);

// The monitor's effective DPI as a percentage of 96, rounded; 100 when unknown or below 48.
// Uncapped (the Endpoint's STATUS caps it at 500).
std::uint32_t monitor_scale_percent(std::optional<std::uint32_t> dpi);

// "--codec" when given; otherwise the stored choice.
CodecChoice session_codec_choice(const ServiceConfig& config, CodecChoice stored_choice);

struct StatusInputs {
    bool paused = false;
    std::optional<std::string> headset_name;  // the connected headset
    bool pairing_open = false;
    std::size_t paired_headsets = 0;
    Codec codec = Codec::H264;  // what the current encoder produces
};
struct SessionStatus {
    StatusKind kind = StatusKind::Neutral;
    std::string text;
    bool operator==(const SessionStatus&) const = default;
};
// Paused, else pairing (no headset connected and the window open), else waiting (some headset
// paired) or no headset, else connected with the headset's name and the codec's display name.
SessionStatus session_status(const StatusInputs& inputs, Lang lang);

// "Error: {message}" / "Erreur : {message}".
std::string error_status_text(const std::string& message, Lang lang);

// "UDP port {port} unavailable ({error}) - is veilcast already running?"
std::string port_unavailable_message(std::uint16_t port, const std::string& error);

// "capture {monitor} {w}x{h} (scale {scale} %) on {adapter}, encoder {name} {codec} {kbps} kbps"
std::string capture_log_line(const MonitorInfo& monitor, std::uint32_t desktop_width, std::uint32_t desktop_height,
                             std::uint32_t scale_percent, const std::string& encoder_name, Codec codec,
                             std::uint32_t bitrate_kbps);

// One encoded frame's times in milliseconds: from the first new desktop image to the start of
// the encode (0 when none preceded it), the composition and encode, the send.
struct LatencySample {
    double wait_ms = 0;
    double encode_ms = 0;
    double send_ms = 0;
};
inline constexpr Duration kLatencyWindow = std::chrono::seconds(10);
// "latency PC ({n} frames {w}x{h} @{fps}): wait {avg}/{max} ms, encode {avg}/{max} ms, send
// {avg}/{max} ms (avg/max)", one decimal. The samples must not be empty.
std::string latency_log_line(std::span<const LatencySample> samples, std::uint32_t width, std::uint32_t height,
                             std::uint32_t fps);

// The POINTER message for the capture's pointer: visible when shown with a known shape; the hot
// spot's position across the desktop scaled to 0..65535.
PointerMessage pointer_position_message(const PointerState& pointer, std::uint32_t desktop_width,
                                        std::uint32_t desktop_height);

inline constexpr Duration kPointerMinInterval = std::chrono::milliseconds(8);
inline constexpr Duration kPointerRepeat = std::chrono::milliseconds(250);
inline constexpr Duration kPointerShapeInterval = std::chrono::milliseconds(300);
// A changed position (or the first) goes out 8 ms after the previous one at the earliest; an
// unchanged one is repeated once more than 250 ms have passed.
bool pointer_message_due(const std::optional<PointerMessage>& last_sent, const PointerMessage& next,
                         Duration since_last);

inline constexpr Duration kStatusRefresh = std::chrono::milliseconds(250);
inline constexpr Duration kKeyFrameSpacing = std::chrono::milliseconds(250);

// Opens the session's encoder for the capture's stream size: the codec from "--codec", else
// from the settings. A codec from the settings that will not open is logged ("{codec}
// unavailable on this GPU ({error}), using Auto") and the automatic order is tried instead.
Result<std::unique_ptr<Encoder>> open_session_encoder(DesktopCapture& capture, const ServiceConfig& config,
                                                      const ControlState& control, std::uint32_t bitrate_kbps,
                                                      std::uint32_t fps,
                                                      const EncoderCandidates& encoders = &platform_session_encoders);

// "listening on UDP {port} ({n} paired headset(s))"
std::string listening_log_line(std::uint16_t port, std::size_t paired_headsets);

// ---- The service's network -----------------------------------------------------------------

// The socket, bound once for the whole service, in its Endpoint, with the "rx" thread (the
// receive loop: pairing, HELLO, STATUS, the sinks sessions hand it) and the "audio" thread.
class ServiceEndpoint {
public:
    // In order: the UDP socket bound to the configured address and port (its buffers and
    // receive time-out set by bind; "UDP port {port} unavailable ({error}) - is veilcast already
    // running?" when it cannot be), the "listening" log line with the bound port, QoS, the
    // Endpoint, the "rx" and "audio" threads.
    static Result<std::unique_ptr<ServiceEndpoint>> open(const ServiceConfig& config,
                                                         std::shared_ptr<ControlState> control,
                                                         const SessionBackends& backends = {});
    // The Endpoint's stop flag, then "audio" joined, then "rx".
    ~ServiceEndpoint();
    ServiceEndpoint(const ServiceEndpoint&) = delete;
    ServiceEndpoint& operator=(const ServiceEndpoint&) = delete;

    const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }

private:
    ServiceEndpoint() = default;

    std::shared_ptr<Endpoint> endpoint_;
    std::thread receive_thread_;
    std::thread audio_thread_;
};

// ---- One session ---------------------------------------------------------------------------

class StreamSession {
public:
    // The set-up, in order: monitors, monitor choice, capture, displayed monitor, priorities,
    // restart cleared, fixed stream size, bitrate bounds, encoder, the capture log line, the
    // Endpoint's stream info (which clears the host's error) with a STATUS and a key frame for a
    // headset already connected, the sinks handed to the receive loop, the loop's state.
    static Result<std::unique_ptr<StreamSession>> open(const ServiceConfig& config,
                                                       std::shared_ptr<ControlState> control,
                                                       std::shared_ptr<Endpoint> endpoint,
                                                       SessionBackends backends = {});
    // The end, in order: the receive loop's sinks taken back (it releases what the headset
    // holds), the encoder released, then the capture.
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    // Neither quit nor restart is set.
    bool running() const;
    // One pass of the per-frame loop; an error ends the session.
    Status run_pass();

    Endpoint& endpoint() { return *endpoint_; }
    DesktopCapture& capture() { return *capture_; }
    const Encoder& encoder() const { return *encoder_; }
    std::uint32_t frame_number() const { return frame_number_; }
    std::uint32_t bitrate_kbps() const { return bitrate_.current; }
    std::uint32_t frame_rate() const { return fps_; }

private:
    StreamSession(const ServiceConfig& config, std::shared_ptr<ControlState> control,
                  std::shared_ptr<Endpoint> endpoint, SessionBackends backends);

    Status set_up();
    void update_status(Instant now);
    void restore_bitrate();
    void follow_pointer_mode();
    void send_pointer_messages(Instant now);
    void adapt_bitrate_now();
    Status reconfigure(const StreamCheckResult& check, Instant now);
    Status encode_and_send(bool keyframe, Instant decided_at);
    void record_latency(const LatencySample& sample, Instant now);
    StreamInfo current_stream_info() const;
    void set_pacing_rate();
    PeripheralSinks create_sinks();

    ServiceConfig config_;
    std::shared_ptr<ControlState> control_;
    SessionBackends backends_;

    std::unique_ptr<DesktopCapture> capture_;
    std::unique_ptr<Encoder> encoder_;
    std::shared_ptr<Endpoint> endpoint_;
    bool sinks_handed_ = false;

    std::uint32_t fps_ = 0;
    std::uint32_t frame_number_ = 0;
    PacingState pacing_;
    StreamCheckState stream_check_;
    BitrateState bitrate_;
    Instant last_status_{};

    std::optional<PointerMessage> last_pointer_sent_;
    Instant last_pointer_time_{};
    Instant last_shape_attempt_{};
    struct HeadsetShape {
        std::uint32_t serial = 0;
        Bytes rgba;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        std::uint16_t hot_x = 0;
        std::uint16_t hot_y = 0;
    };
    std::optional<HeadsetShape> headset_shape_;

    std::vector<LatencySample> latency_;
    Instant latency_window_start_{};
};

// One session over the service's Endpoint until quit, restart or an error.
Status run_session(const ServiceConfig& config, const std::shared_ptr<ControlState>& control,
                   const std::shared_ptr<Endpoint>& endpoint, const SessionBackends& backends = {});

// Sessions over the open network until quit: a failed one is logged ("service error: {e}"),
// shown in the status and to the headset (STATUS), and followed by the backoff. Never fails.
void run_service(const ServiceConfig& config, const std::shared_ptr<ControlState>& control, ServiceEndpoint& network,
                 const SessionBackends& backends = {});

// The network first, then the sessions: a socket that cannot be bound is reported as a failed
// session is and tried again after the backoff, and no capture or encoder is opened until it
// is bound. Returns at quit; never fails.
void run_service(const ServiceConfig& config, const std::shared_ptr<ControlState>& control,
                 const SessionBackends& backends = {});

}  // namespace veilcast
