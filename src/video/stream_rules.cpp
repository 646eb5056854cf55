/*
 * Decides how large the stream is, when a frame is encoded and at which bitrate. For pacing,
 * note_desktop_change feeds the desktop's rhythm into PacingState, should_encode reads it, and
 * on_frame_encoded must follow each encode to set the next deadline. check_stream compares the
 * wanted size and frame rate with the current ones and only reports differences; the caller
 * applies them. Bitrate bounds come from the configured rate and the frame rate, and adapt_bitrate
 * moves the current value within them. The state lives in structs the caller owns, without any
 * locking here.
 */
#include "video/stream_rules.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "core/format.hpp"
#include "video/capture.hpp"

namespace veilcast {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration duration_of_seconds(double seconds) {
    return duration_cast<Duration>(nanoseconds(std::llround(seconds * 1e9)));
}

// P/8, 3P/4 and P/2 on whole nanoseconds, rounding down.
Duration fraction_of(Duration period, std::int64_t numerator, std::int64_t denominator) {
    // Multiplies before dividing to keep precision: an eighth of 16 666 667 ns is 2 083 333 ns.
    const std::int64_t ns = duration_cast<nanoseconds>(period).count();
    return duration_cast<Duration>(nanoseconds(ns * numerator / denominator));
}

// Encoders take 4:2:0 pictures of even sizes only: an odd last column or row is left out (the
// composition crops it), and a single one becomes 2.
std::uint32_t even_size(std::uint64_t n) {
    // Clearing the lowest bit turns 601 into 600; 0 and 1 both become 0 and are then raised to 2.
    const std::uint64_t even = n & ~std::uint64_t{1};
    return even < 3 ? 2 : static_cast<std::uint32_t>(even);
}

// Compares in 64 bits before narrowing, so a large proposal cannot wrap. The state's minimum must
// not exceed its maximum, which bitrate_bounds ensures.
std::uint32_t clamp_bitrate(std::uint64_t kbps, const BitrateState& state) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kbps, state.minimum, state.maximum));
}

}  // namespace

// ---- Frame period and stream size ----------------------------------------------------------

Duration frame_period(std::uint32_t fps) {
    return duration_of_seconds(1.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1)));
}

// Example: a 3840 × 2160 source keeps its size for a request of 3300, as 85 % of 3840 is 3264. A
// request of 2000 goes to the bucket 2304, and the height becomes 2160 × 2304 / 3840 = 1296.
StreamSize stream_size(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t requested_width) {
    constexpr std::uint32_t kLimit = 4096;
    constexpr std::array<std::uint32_t, 7> kBuckets{1280, 1600, 1920, 2304, 2560, 3072, 3584};
    const std::uint64_t a = source_width;
    const std::uint64_t b = source_height;
    const std::uint32_t c = requested_width == 0 ? source_width : requested_width;

    // A source without width has no aspect to scale by; it is handed back as it is.
    if (a == 0) return {source_width, source_height};
    if (a <= kLimit && b <= kLimit && static_cast<float>(std::min(c, kLimit)) >= 0.85f * static_cast<float>(a)) {
        return {even_size(a), even_size(b)};
    }

    // Stays at the limit when the request is above the last bucket, such as 3700.
    std::uint32_t d = kLimit;
    for (std::uint32_t bucket : kBuckets) {
        if (bucket >= c) {
            d = bucket;
            break;
        }
    }
    // The source width caps the bucket, so nothing is scaled up: a 1000 wide source asked for 500
    // gets bucket 1280 but stays at 1000.
    const std::uint64_t w = even_size(std::min<std::uint64_t>(a, d));
    const std::uint64_t h = b * w / a;
    if (h <= kLimit) return {static_cast<std::uint32_t>(w), even_size(h)};

    // A very tall source: as many rows as allowed, the width following the aspect. A source
    // narrower than 16 columns per 4096 rows keeps an even width of at least 2 (its rows then
    // stop at the limit), so the encoder is never given an empty or odd-width picture.
    const std::uint64_t exact = a * kLimit / b;
    // For 1000 × 5000, exact is 819, fitted 816 and the height 5000 × 816 / 1000 = 4080. The
    // division by b above is sound because h over the limit implies a nonzero b.
    std::uint64_t fitted = exact / 16 * 16;
    if (fitted == 0) fitted = std::max<std::uint64_t>(exact & ~std::uint64_t{1}, 2);
    return {static_cast<std::uint32_t>(fitted), even_size(std::min<std::uint64_t>(b * fitted / a, kLimit))};
}

// ---- Bitrate bounds and pacing rate --------------------------------------------------------

BitrateBounds bitrate_bounds(std::uint32_t configured_kbps, std::uint32_t fps) {
    // At 40 000 configured, 60 fps gives 8 000..40 000 and 120 fps gives 16 000..80 000. With 2
    // 000 configured the floor would exceed the maximum, so both bounds become 2 000.
    const std::uint64_t scaled = std::uint64_t{std::max<std::uint32_t>(fps, 60)} * configured_kbps / 60;
    const auto maximum = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, kMaxBitrateKbps));
    const std::uint32_t minimum = std::min(std::max(maximum / 5, kMinBitrateFloorKbps), maximum);
    return {minimum, maximum};
}

std::uint64_t pacing_rate(std::uint32_t bitrate_kbps) {
    // 1000 bits per kbit times ten: 40 000 kbit/s paces at 400 Mbit/s, while 15 000 is raised to
    // 200 and 100 000 held at 800.
    return std::clamp<std::uint64_t>(std::uint64_t{bitrate_kbps} * 10'000, kMinStreamPacingRate, kMaxStreamPacingRate);
}

// ---- Pacing of the encodes -----------------------------------------------------------------

PacingState start_pacing(std::uint32_t fps, Instant now) {
    PacingState state;
    state.period = frame_period(fps);
    state.deadline = now;
    // With the average equal to the period the ratio is 1, so pacing begins synchronous with one
    // image per frame.
    state.avg_interval = seconds_of(state.period);
    return state;
}

// The measured desktop interval is kept, so the mode can change at once: on a 120 Hz desktop,
// going from 120 to 60 fps moves need from 1 to 2.
void set_pacing_frame_rate(PacingState& state, std::uint32_t fps) { state.period = frame_period(fps); }

void note_desktop_change(PacingState& state, Instant now) {
    if (state.last_new) {
        double sample = std::max(seconds_of(now - *state.last_new), 0.0);
        // The cap keeps a long idle pause from swamping the average: at 60 fps a 5 s gap counts as
        // 33.3 ms and moves 16.7 ms to only 20 ms.
        sample = std::min(sample, 2.0 * seconds_of(state.period));
        state.avg_interval += (sample - state.avg_interval) * 0.2;
    }
    state.new_count += 1;
    state.pending = true;
    state.last_new = now;
    if (!state.first_new) state.first_new = now;
}

std::uint32_t acquire_timeout_ms(const PacingState& state, Instant now) {
    Instant target = state.deadline;
    // This matches the late rule at the end of should_encode, so the wait ends about when pending
    // content is to be encoded without a new change.
    if (state.pending && now >= state.deadline) target += fraction_of(state.period, 1, 8);
    const auto ms = target > now ? duration_cast<std::chrono::milliseconds>(target - now).count() : 0;
    if (ms > kMaxAcquireTimeoutMs) return kMaxAcquireTimeoutMs;
    // Less than a millisecond left, or a target already passed, still waits 1 ms rather than 0.
    if (ms == 0) return 1;
    return static_cast<std::uint32_t>(ms);
}

PacingMode pacing_mode(const PacingState& state) {
    // avg_interval stays positive in practice; a zero gives r = ∞, which the cap on k sends to
    // free mode.
    const double r = seconds_of(state.period) / state.avg_interval;
    if (r < 1.1) return {true, 1};
    // A 60 fps stream on a 120 Hz desktop has r = 2 and need 2; on 144 Hz, r = 2.4 is 0.4 from 2,
    // beyond the allowed 0.16, so it is free. From r = 6.5 up to the cap the tolerance exceeds any
    // rounding distance, so the mode is synchronous.
    const double k = std::min(std::round(r), 4294967295.0);
    if (std::fabs(r - k) <= 0.08 * k) return {true, static_cast<std::uint32_t>(k)};
    return {false, 0};
}

bool should_encode(const PacingState& state, Instant now, bool changed) {
    if (!state.pending) return false;
    const PacingMode mode = pacing_mode(state);
    if (mode.synchronous) {
        // The gap of three quarters of a period (12.5 ms at 60 fps) holds back images arriving in
        // a burst. One refused here stays pending and can still go out through the late rule
        // below.
        if (changed && state.new_count >= mode.need &&
            (!state.last_encode || now - *state.last_encode >= fraction_of(state.period, 3, 4))) {
            return true;
        }
    } else if (changed) {
        // The next desktop image is not expected before the deadline: use the one in hand.
        const Duration lead = std::min(fraction_of(state.period, 1, 2), duration_of_seconds(0.75 * state.avg_interval));
        // At 60 fps on 144 Hz the lead is the smaller of 8.3 ms and 0.75 × 6.9 ms, so an image
        // arriving up to 5.2 ms before the deadline is taken.
        if (now + lead >= state.deadline) return true;
    }
    // Late: the latest image is encoded.
    return now >= state.deadline + fraction_of(state.period, 1, 8);
}

void on_frame_encoded(PacingState& state, Instant t) {
    if (pacing_mode(state).synchronous) {
        state.deadline = t + state.period;
    } else {
        // With a 16.7 ms period and a deadline at 100 ms, an encode at 105 sets the next deadline
        // to 116.7; one at 120 is over a period late and sets 136.7. An early encode counts as no
        // lag.
        const Duration lag = t > state.deadline ? t - state.deadline : Duration::zero();
        // Stay on the grid, unless a whole period was missed: then start a new grid at t.
        state.deadline = lag < state.period ? state.deadline + state.period : t + state.period;
    }
    state.last_encode = t;
    state.new_count = 0;
    state.pending = false;
    state.first_new.reset();
}

// ---- Stream check --------------------------------------------------------------------------

StreamCheckState start_stream_check(Instant now) {
    StreamCheckState state;
    state.last_check = now;
    return state;
}

bool stream_check_due(StreamCheckState& state, Instant now) {
    if (now - state.last_check < kStreamCheckInterval) return false;
    // The next interval runs from this check, not from when it was due, so a delayed loop does not
    // run several checks in a row to catch up.
    state.last_check = now;
    return true;
}

std::uint32_t requested_stream_width(std::uint32_t fixed_width, std::uint32_t headset_width) {
    // When both are 0 the result is 0, which stream_size takes as the source width.
    return fixed_width != 0 ? fixed_width : headset_width;
}

std::uint32_t target_frame_rate(std::uint32_t configured_fps, bool fps_fixed, std::uint32_t display_rate) {
    // A configured rate is returned without the clamp; only the display rate is limited, so 144
    // becomes 120 and 24 becomes 30.
    if (fps_fixed || display_rate == 0) return configured_fps;
    return std::clamp(display_rate, kMinHeadsetFrameRate, kMaxHeadsetFrameRate);
}

StreamCheckResult check_stream(StreamCheckState& state, Instant now, const StreamCheckInputs& inputs) {
    StreamCheckResult result;
    result.requested_width = requested_stream_width(inputs.fixed_width, inputs.headset_width);
    const StreamSize size = stream_size(inputs.desktop_width, inputs.desktop_height, result.requested_width);

    if (size == inputs.current_size) {
        // Back at the current size, a waiting candidate is dropped and would have to start its
        // wait again.
        state.pending_size.reset();
    } else if (!state.pending_size || *state.pending_size != size) {
        // Each different size restarts the wait. Computed first at 5 s and unchanged at 6 s, it is
        // handed out by the check at 7 s.
        state.pending_size = size;
        state.pending_since = now;
    } else if (now - state.pending_since >= kStreamSizeConfirmation) {
        result.new_size = size;
        state.pending_size.reset();
    }

    const std::uint32_t fps = target_frame_rate(inputs.configured_fps, inputs.fps_fixed, inputs.display_rate);
    if (fps != inputs.fps) result.new_fps = fps;
    return result;
}

// ---- Bitrate adaptation --------------------------------------------------------------------

BitrateState start_bitrate(std::uint32_t configured_kbps, std::uint32_t fps) {
    const BitrateBounds bounds = bitrate_bounds(configured_kbps, fps);
    BitrateState state;
    state.configured = configured_kbps;
    state.minimum = bounds.minimum;
    state.maximum = bounds.maximum;
    state.current = bounds.maximum;
    return state;
}

void set_bitrate_frame_rate(BitrateState& state, std::uint32_t fps) {
    const BitrateBounds bounds = bitrate_bounds(state.configured, fps);
    // Must be computed before the old maximum is overwritten. At 40 000 configured, a current 20
    // 000 becomes 40 000 when 60 fps turns to 120. Only the state changes here; the encoder is not
    // told.
    const std::uint64_t scaled =
        std::uint64_t{state.current} * bounds.maximum / std::max<std::uint32_t>(state.maximum, 1);
    state.minimum = bounds.minimum;
    state.maximum = bounds.maximum;
    state.current = clamp_bitrate(scaled, state);
}

void rebase_bitrate(BitrateState& state, std::uint32_t received, std::uint32_t lost) {
    state.base_received = received;
    state.base_lost = lost;
    state.clean_windows = 0;
}

bool restore_maximum_bitrate(BitrateState& state, const SetBitrate& set_bitrate) {
    // Already at the maximum, the encoder is not called, so this can be asked repeatedly.
    if (state.current == state.maximum) return false;
    (void)set_bitrate(state.maximum);  // the encoder's error is dropped: current follows anyway
    state.current = state.maximum;
    return true;
}

std::optional<BitrateChange> adapt_bitrate(BitrateState& state, std::uint32_t received, std::uint32_t lost,
                                           const SetBitrate& set_bitrate) {
    // If either counter went back, both baselines move; the differences below then are 0 instead
    // of wrapping, and the call ends at the window test.
    if (received < state.base_received || lost < state.base_lost) {
        state.base_received = received;
        state.base_lost = lost;
    }
    const std::uint64_t new_lost = lost - state.base_lost;
    const std::uint64_t window = std::uint64_t{received - state.base_received} + new_lost;
    if (window <= 9) return std::nullopt;  // too few frames to judge; the window keeps growing

    const float loss = static_cast<float>(new_lost) / static_cast<float>(window);
    const std::uint64_t current = state.current;
    std::uint64_t proposed = current;
    // With 90 received and 10 lost the loss is 10 %, and 40 000 drops to 30 000; at 3 % it would
    // drop to 36 000. A loss above zero but not over 2 % leaves both rate and clean count alone.
    if (loss > 0.05f) {
        proposed = current * 3 / 4;
        state.clean_windows = 0;
    } else if (loss > 0.02f) {
        proposed = current * 9 / 10;
        state.clean_windows = 0;
    } else if (new_lost == 0) {
        state.clean_windows += 1;
        // The third clean window in a row is the first to raise the rate, 30 000 to 31 501, and
        // the count is kept so the next ones raise it too. The + 1 lets values below 20 grow,
        // where the twentieth rounds to 0.
        if (state.clean_windows > 2) proposed = current + current / 20 + 1;
    }
    const std::uint32_t next = clamp_bitrate(proposed, state);

    std::optional<BitrateChange> applied;
    // At a bound the clamped value equals the current one, so the encoder is not called and no
    // change is returned.
    if (next != state.current && set_bitrate(next).ok()) {
        applied = BitrateChange{state.current, next, loss};
        state.current = next;
    }
    // Reached after a refused change too, so the same frames are not judged twice.
    state.base_received = received;
    state.base_lost = lost;
    return applied;
}

std::string bitrate_change_log_line(const BitrateChange& change) {
    return format("bitrate {} -> {} kbps (headset lost {:.1} % of frames)", change.from, change.to,
                  static_cast<double>(change.loss) * 100.0);
}

}  // namespace veilcast
