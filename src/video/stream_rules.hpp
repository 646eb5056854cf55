// The session loop's timing and rate rules: the frame period, the size of the encoded picture,
// when each frame is encoded (in step with the desktop's own refresh when the two rates are
// related), the once-per-second stream check that follows the headset's requested width and
// display rate, and the bitrate that follows the losses the headset reports, with the pacing
// rate of the send path derived from it. Everything here is pure state and arithmetic: the
// caller passes the current instant and the Endpoint's values as plain numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace veilcast {

// ---- Frame period and stream size ----------------------------------------------------------

// 1 / max(fps, 1) seconds rounded to the nearest nanosecond (60 → 16 666 667 ns).
Duration frame_period(std::uint32_t fps);

struct StreamSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const StreamSize&) const = default;
};

// The encoded picture for a source of `source_width` × `source_height` when `requested_width`
// is asked for (0: the source width); both sides are always even (4:2:0 encoders take nothing
// else). A source of at most 4096 × 4096 is kept when the request is at least 85 % of its width,
// its odd last column or row left out (1001 × 601 gives 1000 × 600, a single one gives 2);
// otherwise the width goes to the first bucket of 1280, 1600,
// 1920, 2304, 2560, 3072, 3584 not below the request (else 4096), never above the source's even
// width, the height follows the aspect rounded down to even; a source taller than 4096 after that is fitted
// to 4096 rows with a width that is a multiple of 16 (or, for a source narrower than 16:4096, the
// even width of at least 2 nearest below the aspect, with at most 4096 rows).
StreamSize stream_size(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t requested_width);

// ---- Bitrate bounds and pacing rate --------------------------------------------------------

inline constexpr std::uint32_t kMaxBitrateKbps = 500'000;
inline constexpr std::uint32_t kMinBitrateFloorKbps = 3'000;
inline constexpr std::uint64_t kMinStreamPacingRate = 200'000'000;  // bits per second
inline constexpr std::uint64_t kMaxStreamPacingRate = 800'000'000;  // bits per second

struct BitrateBounds {
    std::uint32_t minimum = 0;  // kbit/s
    std::uint32_t maximum = 0;  // kbit/s
    bool operator==(const BitrateBounds&) const = default;
};

// maximum = min(⌊max(fps, 60) × configured / 60⌋, 500 000): the configured bitrate holds up to
// 60 fps and grows in proportion above; minimum = min(max(⌊maximum / 5⌋, 3000), maximum).
BitrateBounds bitrate_bounds(std::uint32_t configured_kbps, std::uint32_t fps);

// Ten times the bitrate in bit/s, kept within 200..800 Mbit/s.
std::uint64_t pacing_rate(std::uint32_t bitrate_kbps);

// ---- Pacing of the encodes -----------------------------------------------------------------

struct PacingState {
    Duration period{};                   // frame_period of the current frame rate
    Instant deadline{};                  // by which the next frame is due
    double avg_interval = 0;             // running average between desktop images, seconds
    std::uint32_t new_count = 0;         // desktop changes acquired since the last encode
    bool pending = false;                // content not yet encoded
    std::optional<Instant> first_new;    // first desktop change since the last encode
    std::optional<Instant> last_new;     // last acquired desktop change
    std::optional<Instant> last_encode;  // decision instant of the last encode
};

// The loop's state at its start: deadline = now, the average interval one frame period.
PacingState start_pacing(std::uint32_t fps, Instant now);

// A new frame rate changes the period only; the deadline runs on.
void set_pacing_frame_rate(PacingState& state, std::uint32_t fps);

// Desktop rhythm: `acquire_frame` reported a change at `now`. The interval since the previous
// change (capped at two periods) moves the average by a fifth; the change is counted and pending.
void note_desktop_change(PacingState& state, Instant now);

// Time-out of `acquire_frame` while streaming: until the deadline (or P/8 past it when content
// is pending and the deadline has passed), in whole milliseconds, within 1..16.
std::uint32_t acquire_timeout_ms(const PacingState& state, Instant now);

// Synchronous: every `need`-th desktop image is encoded as it arrives (the stream rate is about
// a whole fraction of the desktop's, or above it). Free: the rates are unrelated and frames are
// placed on the deadline grid.
struct PacingMode {
    bool synchronous = false;
    std::uint32_t need = 0;  // desktop images per frame when synchronous
    bool operator==(const PacingMode&) const = default;
};

// From r = period / avg_interval: r < 1.1 → synchronous with need 1; r within 8 % of the nearest
// whole k → synchronous with need k; otherwise free.
PacingMode pacing_mode(const PacingState& state);

// Whether to encode in this pass at `now`; `changed` tells whether this pass's acquire reported a
// change. Never while nothing is pending. A key-frame request is served before this is asked.
bool should_encode(const PacingState& state, Instant now, bool changed);

// After every encode, forced key frames included, with `t` the decision instant: the next
// deadline (one period after t when synchronous; on the grid in free mode unless t was a whole
// period late), then nothing pending, no new images counted, last_encode = t, first_new cleared.
void on_frame_encoded(PacingState& state, Instant t);

// ---- Stream check (once per second while streaming) ----------------------------------------

inline constexpr Duration kStreamCheckInterval = std::chrono::seconds(1);
inline constexpr Duration kStreamSizeConfirmation = std::chrono::seconds(2);
inline constexpr std::uint32_t kMinHeadsetFrameRate = 30;
inline constexpr std::uint32_t kMaxHeadsetFrameRate = 120;

struct StreamCheckState {
    Instant last_check{};                    // the session's start, then each check
    std::optional<StreamSize> pending_size;  // a new size waiting for confirmation
    Instant pending_since{};                 // when pending_size was first computed
};

StreamCheckState start_stream_check(Instant now);

// True, and the check time noted, once at least a second has passed since the last check.
bool stream_check_due(StreamCheckState& state, Instant now);

struct StreamCheckInputs {
    std::uint32_t desktop_width = 0;
    std::uint32_t desktop_height = 0;
    StreamSize current_size;           // the capture's current stream size
    std::uint32_t fixed_width = 0;     // from the command line; 0 follows the headset
    std::uint32_t headset_width = 0;   // the headset's requested width; 0 when none
    std::uint32_t fps = 0;             // current stream frame rate
    std::uint32_t configured_fps = 0;  // from the command line (or its default)
    bool fps_fixed = false;            // the frame rate was given on the command line
    std::uint32_t display_rate = 0;    // the headset's display rate in Hz; 0 when none
};

struct StreamCheckResult {
    std::optional<StreamSize> new_size;    // resize now (confirmed for 2 s)
    std::optional<std::uint32_t> new_fps;  // switch to this frame rate now
    std::uint32_t requested_width = 0;     // the width the size was computed for
    bool reconfigure() const { return new_size.has_value() || new_fps.has_value(); }
};

// fixed_width when set, else the headset's width.
std::uint32_t requested_stream_width(std::uint32_t fixed_width, std::uint32_t headset_width);

// The configured rate when it is fixed or the headset reported none, else the display rate
// clamped to 30..120.
std::uint32_t target_frame_rate(std::uint32_t configured_fps, bool fps_fixed, std::uint32_t display_rate);

// One stream check at `now`. A size other than the current one is applied only after the same
// size was computed on checks spanning at least 2 s; a new size handed out is forgotten here. A
// new frame rate applies at once. When the result asks for a reconfiguration, the bitrate
// adaptation is skipped for this check.
StreamCheckResult check_stream(StreamCheckState& state, Instant now, const StreamCheckInputs& inputs);

// ---- Bitrate adaptation --------------------------------------------------------------------

// The encoder's bitrate change, in kbit/s.
using SetBitrate = std::function<Status(std::uint32_t kbps)>;

struct BitrateState {
    std::uint32_t configured = 0;     // kbit/s, from the command line
    std::uint32_t current = 0;        // kbit/s
    std::uint32_t minimum = 0;        // kbit/s
    std::uint32_t maximum = 0;        // kbit/s
    std::uint32_t base_received = 0;  // loss baseline: the headset's cumulative counters
    std::uint32_t base_lost = 0;
    std::uint32_t clean_windows = 0;  // consecutive judged windows without loss
};

// Bounds for the frame rate, current at the maximum, an empty baseline.
BitrateState start_bitrate(std::uint32_t configured_kbps, std::uint32_t fps);

// A new frame rate: new bounds, and current scaled by new maximum / old maximum into them.
void set_bitrate_frame_rate(BitrateState& state, std::uint32_t fps);

// After a reconfiguration: the baseline from the counters at that moment, no clean windows.
void rebase_bitrate(BitrateState& state, std::uint32_t received, std::uint32_t lost);

// While no headset is connected the bitrate returns to the maximum: set_bitrate is called (its
// error dropped) and current set to the maximum. True when current changed (the pacing rate
// follows).
bool restore_maximum_bitrate(BitrateState& state, const SetBitrate& set_bitrate);

struct BitrateChange {
    std::uint32_t from = 0;  // kbit/s
    std::uint32_t to = 0;    // kbit/s
    float loss = 0;          // share of the window's frames that were lost
};

// Judges the frames the headset reported since the baseline (cumulative `received` and `lost`).
// Fewer than 10 frames: nothing, the baseline stays. Otherwise above 5 % loss the bitrate drops
// by a quarter, above 2 % by a tenth; after three windows in a row without loss each further
// clean one raises it by 5 % + 1; within the bounds. A new value goes to set_bitrate; on success
// current follows and the change is returned (log it, update the pacing rate); a failure is
// dropped and current stays. The window is consumed either way. Counters that went backwards
// (the headset restarted them) re-base first.
std::optional<BitrateChange> adapt_bitrate(BitrateState& state, std::uint32_t received, std::uint32_t lost,
                                           const SetBitrate& set_bitrate);

// "bitrate {from} -> {to} kbps (headset lost {loss %, one decimal} % of frames)"
std::string bitrate_change_log_line(const BitrateChange& change);

}  // namespace veilcast
