/*
 * Checks the rules that choose a video stream's size, frame rate, encode moments and bitrate,
 * largely as tables of inputs and expected answers. The rules are plain functions over state
 * structs, and time is passed in as instants counted from the shared t0, so no test sleeps or
 * needs a display or an encoder. Pacing is checked rule by rule on hand-built states, then as a
 * whole by a simulated loop that calls acquire_timeout_ms, note_desktop_change, should_encode and
 * on_frame_encoded in that order. The stream size and bitrate fixtures carry state from call to
 * call, so the order of calls within those tests matters.
 */
#include "video/stream_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/testdata.hpp"

namespace veilcast {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::Json;

// Floating-point seconds, the unit in which PacingState keeps avg_interval, while period and
// deadline stay in clock types.
double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }
std::int64_t ns_of(Duration d) { return std::chrono::duration_cast<nanoseconds>(d).count(); }

// ---- Frame period and stream size ----------------------------------------------------------

TEST(PacingFramePeriod, RoundsToTheNearestNanosecond) {
    struct Case {
        std::uint32_t fps;
        std::int64_t ns;
    };
    // The 60 and 72 fps rows tell rounding from truncation: 1e9 / 60 = 16 666 666.67 must give
    // ...667 and 1e9 / 72 = 13 888 888.9 must give ...889, while 1e9 / 90 = 11 111 111.1 rounds
    // down. The 0 row guards the division.
    const Case cases[] = {
        {60, 16'666'667}, {72, 13'888'889},   {90, 11'111'111},
        {120, 8'333'333}, {1, 1'000'000'000}, {0, 1'000'000'000},  // 0 counts as 1 fps
        {144, 6'944'444}, {30, 33'333'333},
    };
    for (const Case& c : cases) EXPECT_EQ(ns_of(frame_period(c.fps)), c.ns) << c.fps << " fps";
}

TEST(PacingStreamSize, KnownAnswers) {
    const Json all = Json::parse_file(test::testdata_path("protocol_vectors.json"));
    int checked = 0;
    for (const Json& group : all["groups"].items()) {
        // The vector file holds groups of several kinds, and a group may have no kind at all, so
        // its presence is tested before it is read.
        if (!group.has("kind") || group["kind"].str() != "stream_size") continue;
        for (const Json& c : group["cases"].items()) {
            const auto a = static_cast<std::uint32_t>(c["source"][0].integer());
            const auto b = static_cast<std::uint32_t>(c["source"][1].integer());
            const auto requested = static_cast<std::uint32_t>(c["requested"].integer());
            // Sizes are stored as two-element arrays, width first, like the source above.
            const StreamSize expected{static_cast<std::uint32_t>(c["size"][0].integer()),
                                      static_cast<std::uint32_t>(c["size"][1].integer())};
            const StreamSize got = stream_size(a, b, requested);
            EXPECT_EQ(got, expected) << a << "x" << b << " asked " << requested << " gave " << got.width << "x"
                                     << got.height;
            ++checked;
        }
    }
    // Without this count the test would pass with nothing compared if the group were renamed or
    // emptied. It has to be changed together with the number of stream_size cases in the JSON
    // file.
    EXPECT_EQ(checked, 8);
}

TEST(PacingStreamSize, BucketsRoundingAndLimits) {
    struct Case {
        std::uint32_t a, b, requested;
        StreamSize expected;
        const char* why;
    };
    // A request of 0 asks for no particular width, so the desktop size stays unless it breaks a
    // limit. Scaled heights follow the source aspect and are cut down to even: 2304 × 1440 / 2560
    // = 1296, and 4096 × 2000 / 4097 = 1999.5 gives 1998. For 3000 × 9000 the height is the limit:
    // 4096 / 3 = 1365.3 columns drop to 1360, a multiple of 16, and 1360 × 3 = 4080 rows. For 31 ×
    // 8000 only 15.9 columns fit, so 14 are used and 14 × 8000 / 31 = 3612.9 gives 3612.
    const Case cases[] = {
        {2560, 1440, 2176, {2560, 1440}, "exactly 85 % of the width keeps the desktop"},
        {2560, 1440, 2175, {2304, 1296}, "just below 85 % goes to the next bucket up"},
        {1600, 900, 1000, {1280, 720}, "the smallest bucket"},
        {1550, 871, 1290, {1550, 870}, "a bucket above the source is capped at the source"},
        {4096, 4096, 0, {4096, 4096}, "the largest desktop sent as it is"},
        {4097, 2000, 0, {4096, 1998}, "one column too wide: 4096 wide, height made even"},
        {8192, 4608, 5000, {4096, 2304}, "a request above 4096 gets 4096"},
        {2560, 1443, 1280, {1280, 720}, "721.5 rows round down to even"},
        {5000, 2, 0, {4096, 2}, "one row after scaling is raised to 2"},
        {3000, 9000, 0, {1360, 4080}, "a tall source: width a multiple of 16, even height"},
        {1080, 1920, 1000, {1080, 1920}, "portrait desktop already narrower than the bucket"},
        {3840, 2160, 3264, {3840, 2160}, "85 % of 3840 is 3264"},
        {3840, 2160, 3263, {3584, 2016}, "below it the 3584 bucket"},
        {0, 5000, 0, {0, 5000}, "a source without width is not divided by"},
        {16, 4097, 0, {14, 3584}, "narrower than 16:4096: an even width below the aspect"},
        {1, 5000, 0, {2, 4096}, "one column: 2 wide, rows stop at the limit"},
        {1, 0xFFFFFFFF, 0, {2, 4096}, "the tallest source"},
        {1, 0x80000000, 0, {2, 4096}, "rows beyond 32 bits before the limit"},
        {31, 8000, 0, {14, 3612}, "below one 16-column step: even, not a multiple of 16"},
        {0xFFFFFFFF, 1, 0, {4096, 2}, "the widest source"},
        {0xFFFFFFFF, 0xFFFFFFFF, 0, {4096, 4096}, "the largest square"},
        {1001, 601, 0, {1000, 600}, "an odd desktop loses its last column and row"},
        {2, 3, 0, {2, 2}, "an odd height of 3 loses its last row"},
        {1, 1, 0, {2, 2}, "a single column and row become 2"},
        {1551, 871, 1290, {1550, 870}, "an odd source below the bucket: its even width"},
        {4095, 1001, 4095, {4094, 1000}, "kept at its size, both made even"},
    };
    for (const Case& c : cases) {
        // The rows at 0x80000000 and 0xFFFFFFFF need a wider intermediate: widening one column to
        // 2 doubles the rows to 2^32 or more, which would wrap in 32 bits before the 4096 limit
        // could apply.
        const StreamSize got = stream_size(c.a, c.b, c.requested);
        EXPECT_EQ(got, c.expected) << c.why << ": gave " << got.width << "x" << got.height;
    }
}

// ---- Bitrate bounds and pacing rate --------------------------------------------------------

TEST(PacingBitrateBounds, GrowAboveSixtyFpsWithFloorAndCap) {
    struct Case {
        std::uint32_t configured, fps;
        BitrateBounds expected;
    };
    // The expected pair is minimum, then maximum. The maximum grows with fps / 60, so 40000 at 90
    // fps gives 60000, and the minimum is a fifth of it, 12000. At 10000 a fifth would be 2000, so
    // the 3000 floor applies. At 400000 and 90 fps the product 600000 is cut to 500000 first, and
    // the minimum follows from the cut value: 100000.
    const Case cases[] = {
        {40000, 60, {8000, 40000}},
        {40000, 90, {12000, 60000}},
        {40000, 30, {8000, 40000}},  // below 60 fps the configured bitrate holds
        {40000, 72, {9600, 48000}},
        {10000, 60, {3000, 10000}},                                          // the 3000 floor
        {500, 60, {500, 500}},                                               // the floor capped by the maximum
        {400000, 90, {100000, 500000}},                                      // the 500 000 cap
        {std::numeric_limits<std::uint32_t>::max(), 120, {100000, 500000}},  // no overflow
        {0, 60, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitrate_bounds(c.configured, c.fps), c.expected) << c.configured << " kbps at " << c.fps << " fps";
    }
}

TEST(PacingRate, TenTimesTheBitrateWithin200And800Mbits) {
    struct Case {
        std::uint32_t kbps;
        std::uint64_t rate;
    };
    // The input is in kbit/s and the result in bit/s: 40000 kbps × 1000 × 10 = 400 000 000. The
    // rows 20000 and 80000 land exactly on the two limits. The last row would overflow 32 bits
    // when multiplied, so it also checks that the product is formed in 64 bits before it is
    // clamped.
    const Case cases[] = {
        {0, 200'000'000},
        {15000, 200'000'000},
        {20000, 200'000'000},
        {40000, 400'000'000},
        {80000, 800'000'000},
        {100000, 800'000'000},
        {std::numeric_limits<std::uint32_t>::max(), 800'000'000},
    };
    for (const Case& c : cases) EXPECT_EQ(pacing_rate(c.kbps), c.rate) << c.kbps << " kbps";
}

// ---- Pacing: the single rules --------------------------------------------------------------

const Instant t0 = Instant{} + seconds(100);

// A 60 fps state whose desktop interval gives r = period / avg_interval.
PacingState state_with_ratio(double r, std::uint32_t fps = 60) {
    // Sets the average directly instead of feeding in desktop changes: at 60 fps, r = 2 gives
    // 16.67 / 2 = 8.33 ms. Everything else stays as start_pacing leaves it, with the deadline at
    // t0 and no image pending.
    PacingState s = start_pacing(fps, t0);
    s.avg_interval = seconds_of(s.period) / r;
    return s;
}

TEST(PacingDesktopRhythm, AveragesIntervalsCappedAtTwoPeriods) {
    PacingState s = start_pacing(60, t0);
    const double p = seconds_of(s.period);
    // Other tests rely on this starting point: the time-out table measures its offsets from t0
    // because a fresh state has its deadline there.
    EXPECT_EQ(s.deadline, t0);
    EXPECT_DOUBLE_EQ(s.avg_interval, p);

    note_desktop_change(s, t0 + milliseconds(5));  // the first change has no interval
    EXPECT_DOUBLE_EQ(s.avg_interval, p);
    EXPECT_EQ(s.new_count, 1u);
    EXPECT_TRUE(s.pending);
    EXPECT_EQ(s.first_new, t0 + milliseconds(5));

    note_desktop_change(s, t0 + milliseconds(13));
    // Each interval moves the average a fifth of the way towards itself. The changes at 5 and 13
    // ms are 8 ms apart, so 16.67 + (8 − 16.67) × 0.2 = 14.93 ms.
    double expected = p + (0.008 - p) * 0.2;
    EXPECT_NEAR(s.avg_interval, expected, 1e-12);
    EXPECT_EQ(s.new_count, 2u);
    EXPECT_EQ(s.first_new, t0 + milliseconds(5));  // kept until the next encode
    EXPECT_EQ(s.last_new, t0 + milliseconds(13));

    note_desktop_change(s, t0 + seconds(5));  // a long pause counts as two periods
    // The real gap is almost 5 s and would lift the average to about a second. Capped at two
    // periods, 33.33 ms, it gives 14.93 + (33.33 − 14.93) × 0.2 = 18.61 ms, so a desktop that was
    // still for a while soon finds its rhythm again.
    expected += (2 * p - expected) * 0.2;
    EXPECT_NEAR(s.avg_interval, expected, 1e-12);

    note_desktop_change(s, t0 + seconds(4));  // an instant before the last one counts as 0
    // A negative interval of −1 s would drive the average below zero; counted as 0 it only shrinks
    // it by a fifth, from 18.61 to 14.89 ms.
    expected += (0 - expected) * 0.2;
    EXPECT_NEAR(s.avg_interval, expected, 1e-12);
}

TEST(PacingAcquireTimeout, WholeMillisecondsToTheTargetWithin1To16) {
    struct Case {
        // Positive before the deadline, so the loop below subtracts it from t0 to get the current
        // instant.
        Duration before_deadline;  // deadline − now (negative once passed)
        bool pending;
        std::uint32_t expected;
    };
    // P = 16 666 667 ns, P/8 = 2 083 333 ns.
    const Case cases[] = {
        {milliseconds(20), false, 16},    {milliseconds(17), true, 16}, {milliseconds(16), false, 16},
        {microseconds(15900), false, 15}, {milliseconds(5), true, 5},  // pending before the deadline: the target is the deadline
        {microseconds(999), false, 1},                                 // 0 whole ms
        {-milliseconds(3), false, 1},                                  // passed, nothing pending
        {nanoseconds(0), true, 2},    // at the deadline with content: target deadline + P/8
        {-milliseconds(1), true, 1},  // 1.08 ms left to the late point
        {-milliseconds(3), true, 1},  // the late point has passed as well
    };
    for (const Case& c : cases) {
        // The target is the deadline, or the late point P/8 after it once the deadline has been
        // reached with an image pending. The remaining time is cut to whole milliseconds, so 15.9
        // ms gives 15 and the wait does not overshoot. The lower limit of 1 keeps a caller that
        // loops on this value from spinning without waiting.
        PacingState s = start_pacing(60, t0);
        s.pending = c.pending;
        EXPECT_EQ(acquire_timeout_ms(s, t0 - c.before_deadline), c.expected)
            << ns_of(c.before_deadline) << " ns before the deadline, pending " << c.pending;
    }
}

TEST(PacingMode, FromTheRatioOfPeriodToDesktopInterval) {
    struct Case {
        double r;
        PacingMode expected;
    };
    // r is the number of desktop images per stream period, and the second member is how many
    // images one encode waits for. With k the nearest whole number, the mode is synchronous if r
    // lies within 8 % of k: 2.15 is 0.15 away, under 0.16, but 2.2 is 0.2 away and runs free. The
    // ratios up to 1.09 expect k = 1 even though 0.83 and 1.09 are further off than 8 %, so the
    // low end is wider than that rule. Free mode reports 0 images.
    const Case cases[] =
        {
            {0.5, {true, 1}},  {0.83, {true, 1}}, {1.09, {true, 1}}, {1.1, {false, 0}},  // k = 1 and 0.1 is more than 8 %
            {1.6, {false, 0}}, {1.85, {true, 2}}, {2.0, {true, 2}},  {2.15, {true, 2}}, {2.2, {false, 0}},
            {3.0, {true, 3}},  {6.5, {true, 7}},  // halves round away from zero: 7 is within 8 %, 6 would not be
            {4.5, {false, 0}},
        };
    for (const Case& c : cases) EXPECT_EQ(pacing_mode(state_with_ratio(c.r)), c.expected) << c.r;

    // A desktop interval of 0 would make r infinite: free mode, no overflow.
    PacingState s = start_pacing(60, t0);
    s.avg_interval = 0;
    EXPECT_EQ(pacing_mode(s), (PacingMode{false, 0}));
}

TEST(PacingEncodeDecision, SynchronousLateAndFreeRules) {
    // P = 16 666 667 ns: P/8 = 2 083 333, P/2 = 8 333 333, 3P/4 = 12 500 000.
    const Duration p8 = nanoseconds(2'083'333);
    // Both durations equal integer division of the 60 fps period. The rows step 1 ns to either
    // side of them, so a change in how the rule rounds shows up here.
    const Duration three_quarters = nanoseconds(12'500'000);
    struct Case {
        const char* why;
        double r;
        std::uint32_t new_count;
        // Empty stands for a stream that has not encoded yet, where the minimum spacing has
        // nothing to measure from.
        std::optional<Duration> since_last_encode;
        Duration after_deadline;  // now − deadline
        bool changed;
        bool expected;
    };
    // Synchronous mode encodes when the needed image arrives and 3P/4 has passed since the last
    // encode. Free mode encodes on an arriving image once the deadline is at most min(P/2, 0.75 ×
    // average interval) away. In both modes a pending image goes out at the late point, deadline +
    // P/8, whatever the image count, the spacing or the changed flag say.
    const Case cases[] = {
        {"need 1, first encode", 1.0, 1, std::nullopt, -milliseconds(10), true, true},
        {"need 1, too soon after the last encode", 1.0, 1, three_quarters - nanoseconds(1), -milliseconds(4), true,
         false},
        {"need 1, 3P/4 after the last encode", 1.0, 1, three_quarters, -milliseconds(4), true, true},
        {"need 1, no change in this pass", 1.0, 1, milliseconds(15), -milliseconds(1), false, false},
        {"need 2, one image so far", 2.0, 1, milliseconds(15), -milliseconds(1), true, false},
        {"need 2, the second image", 2.0, 2, milliseconds(15), -milliseconds(1), true, true},
        {"synchronous, just before the late point", 2.0, 1, milliseconds(15), p8 - nanoseconds(1), false, false},
        {"synchronous, at the late point", 2.0, 1, milliseconds(15), p8, false, true},
        {"synchronous, late and too soon", 1.0, 1, milliseconds(1), p8, true, true},
        // r = 1/0.6 of a 60 Hz period: avg 10 ms, 0.75 × avg = 7.5 ms < P/2.
        {"free, image 7.5 ms before the deadline", 1.0 / 0.6, 1, milliseconds(5), -milliseconds(7) - microseconds(500),
         true, true},
        {"free, image earlier than that", 1.0 / 0.6, 1, milliseconds(5),
         -milliseconds(7) - microseconds(500) - nanoseconds(1), true, false},
        {"free, no change before the late point", 1.0 / 0.6, 1, milliseconds(5), p8 - nanoseconds(1), false, false},
        {"free, late", 1.0 / 0.6, 1, milliseconds(5), p8, false, true},
        // r = 1.3: 0.75 × avg = 9.6 ms > P/2, so the lead is P/2.
        {"free, image P/2 before the deadline", 1.3, 1, milliseconds(5), -nanoseconds(8'333'333), true, true},
        {"free, image more than P/2 before it", 1.3, 1, milliseconds(5), -nanoseconds(8'333'334), true, false},
    };
    for (const Case& c : cases) {
        PacingState s = state_with_ratio(c.r);
        s.deadline = t0;
        s.pending = true;
        s.new_count = c.new_count;
        const Instant now = t0 + c.after_deadline;
        // Measured back from now rather than from the deadline, so a row sets the spacing and the
        // lateness independently of each other.
        if (c.since_last_encode) s.last_encode = now - *c.since_last_encode;
        EXPECT_EQ(should_encode(s, now, c.changed), c.expected) << c.why;
    }
}

TEST(PacingEncodeDecision, NothingPendingNeverEncodes) {
    for (double r : {1.0, 2.0, 1.6}) {
        PacingState s = state_with_ratio(r);
        // With three images, a changed pass and a deadline one second past, every other condition
        // for an encode is met in both modes (1.6 is the free one). Only the missing pending flag
        // holds it back, which keeps a still desktop from being encoded again.
        s.new_count = 3;
        EXPECT_FALSE(should_encode(s, t0 + seconds(1), true)) << r;
    }
}

TEST(PacingDeadline, SynchronousFollowsTheEncodeFreeStaysOnTheGrid) {
    const Duration p = frame_period(60);
    struct Case {
        const char* why;
        double r;
        Duration after_deadline;  // t − deadline
        Instant expected;
    };
    // Synchronous mode sets the next deadline one period after the encode, early or late. Free
    // mode adds one period to the old deadline, so small delays do not shift the rhythm; an encode
    // P − 1 ns late leaves the next deadline just 1 ns away. From a whole period late the grid is
    // given up and restarts at the encode. The 3 s row proves this: the old grid would next hit
    // 180 × 16 666 667 ns = 3.00000006 s, not 3 s + P.
    const Case cases[] = {
        {"synchronous, early", 2.0, -milliseconds(4), t0 - milliseconds(4) + p},
        {"synchronous, late", 1.0, milliseconds(30), t0 + milliseconds(30) + p},
        {"free, early", 1.6, -milliseconds(4), t0 + p},
        {"free, late by less than a period", 1.6, p - nanoseconds(1), t0 + p},
        {"free, a whole period late", 1.6, p, t0 + p + p},
        {"free, far behind", 1.6, seconds(3), t0 + seconds(3) + p},
    };
    for (const Case& c : cases) {
        PacingState s = state_with_ratio(c.r);
        s.deadline = t0;
        // The image fields are filled first so that the checks below can see them cleared; a fresh
        // state might satisfy them by default.
        s.pending = true;
        s.new_count = 2;
        s.first_new = t0 - milliseconds(9);
        const Instant t = t0 + c.after_deadline;
        on_frame_encoded(s, t);
        EXPECT_EQ(s.deadline, c.expected) << c.why;
        EXPECT_FALSE(s.pending) << c.why;
        EXPECT_EQ(s.new_count, 0u) << c.why;
        EXPECT_EQ(s.last_encode, t) << c.why;
        EXPECT_FALSE(s.first_new.has_value()) << c.why;
    }
}

TEST(PacingDeadline, NewFrameRateChangesThePeriodOnly) {
    PacingState s = start_pacing(60, t0);
    // Moved away from t0 so that a deadline reset to the start would be noticed.
    s.deadline = t0 + milliseconds(3);
    const double avg = s.avg_interval;
    set_pacing_frame_rate(s, 90);
    EXPECT_EQ(s.period, frame_period(90));
    EXPECT_EQ(s.deadline, t0 + milliseconds(3));
    // The average describes the desktop in seconds and does not depend on the stream rate, so it
    // carries over. The mode can still change, because the ratio is taken against the new period.
    EXPECT_DOUBLE_EQ(s.avg_interval, avg);
}

// ---- Pacing: the session loop's passes against a regular desktop ---------------------------

struct Encode {
    Instant at;
    std::size_t image;  // the latest desktop image at that moment
    bool changed;       // the encode came right after that image arrived
    Instant deadline;   // the deadline before the encode
    Instant next_deadline;
};

// Drives the passes of the session loop while streaming: each pass waits for the acquire
// time-out or until the next desktop image arrives (encoding takes no time here). Images come
// every `desktop_period` from t0 + `phase`, except during [gap_from, gap_to).
class PacingLoop : public ::testing::Test {
protected:
    // Time is simulated: `now` jumps to the next image or to the end of the time-out, so a run of
    // several seconds is exact and repeatable. The returned encodes are in time order, and the
    // state after the last pass is left in final_state. With the default gap_from no image time
    // reaches the gap, so none is skipped.
    std::vector<Encode> run(std::uint32_t fps, Duration desktop_period, Duration length,
                            Duration phase = microseconds(300), Duration gap_from = Duration::max(),
                            Duration gap_to = {}) {
        PacingState s = start_pacing(fps, t0);
        std::vector<Encode> encodes;
        std::size_t next = 0;
        std::optional<std::size_t> latest;
        auto image_at = [&](std::size_t i) -> Instant {
            // Computed from the index instead of adding up periods, so the image number alone
            // fixes its instant. Images left out by a gap still use up their numbers.
            return t0 + phase + desktop_period * static_cast<std::int64_t>(i);
        };
        auto skip_gap = [&] {
            while (image_at(next) - t0 >= gap_from && image_at(next) - t0 < gap_to) ++next;
        };
        Instant now = t0;
        skip_gap();
        while (now < t0 + length) {
            const std::uint32_t timeout = acquire_timeout_ms(s, now);
            if (timeout < 1 || timeout > 16) {
                ADD_FAILURE() << "acquire time-out " << timeout << " ms";
                break;  // a time-out of 0 would spin here without time passing
            }
            const Instant wake = now + milliseconds(timeout);
            bool changed = false;
            if (image_at(next) <= wake) {
                // The clock must not run backwards; max covers an image dated before the current
                // pass, as a negative phase would produce.
                now = std::max(now, image_at(next));
                // The index is taken before skip_gap moves `next` past the silent interval,
                // otherwise `latest` would name an image that has not arrived.
                latest = next++;
                skip_gap();
                changed = true;
                note_desktop_change(s, now);
            } else {
                now = wake;
            }
            // Reading *latest below relies on this test: `pending` has to stay false until
            // note_desktop_change has seen an image, and `latest` is set just before that call.
            if (s.pending && should_encode(s, now, changed)) {
                // The old deadline is copied here because on_frame_encoded replaces it; the tests
                // compare the two to tell whether the stream stayed on its grid.
                Encode e{now, *latest, changed, s.deadline, {}};
                on_frame_encoded(s, now);
                e.next_deadline = s.deadline;
                encodes.push_back(e);
            }
        }
        // Kept so that a test can ask for the mode the run ended in. It is meaningful only after
        // run has returned.
        final_state = s;
        return encodes;
    }

    // The encodes from `from` on, after the desktop average has settled.
    static std::vector<Encode> after(const std::vector<Encode>& all, Duration from) {
        // `from` is an offset from t0, not from the first encode.
        std::vector<Encode> out;
        for (const Encode& e : all) {
            if (e.at >= t0 + from) out.push_back(e);
        }
        return out;
    }

    PacingState final_state;
};

TEST_F(PacingLoop, SixtyFpsOn120HzEncodesEverySecondImageAsItArrives) {
    const auto all = run(60, nanoseconds(8'333'333), seconds(3));
    EXPECT_EQ(pacing_mode(final_state), (PacingMode{true, 2}));
    const auto steady = after(all, seconds(1));
    // An assertion rather than an expectation: with too few encodes the loop below would check
    // little or nothing and still pass.
    ASSERT_GT(steady.size(), 100u);
    for (std::size_t i = 1; i < steady.size(); ++i) {
        EXPECT_TRUE(steady[i].changed) << i;
        // r = 16.67 / 8.33 = 2, so two images are needed per encode. Steps of exactly 2 show that
        // the choice never slips between the odd and the even images, which would make motion
        // uneven.
        EXPECT_EQ(steady[i].image, steady[i - 1].image + 2) << i;
        EXPECT_GE(steady[i].at - steady[i - 1].at, nanoseconds(12'500'000)) << i;
    }
    // Two seconds of a 60 fps stream.
    EXPECT_NEAR(static_cast<double>(steady.size()), 120.0, 1.0);
}

TEST_F(PacingLoop, SeventyTwoFpsOn60HzEncodesEveryImage) {
    const auto all = run(72, nanoseconds(16'666'667), seconds(3));
    EXPECT_EQ(pacing_mode(final_state), (PacingMode{true, 1}));
    ASSERT_FALSE(all.empty());
    // Checked from the very first image, without waiting for the average to settle: the average
    // starts at one period (r = 1) and moves towards r = 13.89 / 16.67 = 0.83, and both give one
    // image per encode. The late point, about 15.6 ms after an encode, passes before the next
    // image at 16.67 ms, but with nothing pending no frame is repeated.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].changed) << i;
        EXPECT_EQ(all[i].image, i) << "each image once, none skipped";
    }
    EXPECT_NEAR(static_cast<double>(all.size()), 180.0, 1.0);  // the stream carries 60 fps
}

TEST_F(PacingLoop, NinetyFpsOn144HzRunsFreeOnTheDeadlineGrid) {
    const Duration p = frame_period(90);
    const auto all = run(90, nanoseconds(6'944'444), seconds(3));
    // r = 11.11 / 6.94 = 1.6, which is too far from 2 for synchronous mode.
    EXPECT_FALSE(pacing_mode(final_state).synchronous);
    const auto steady = after(all, seconds(1));
    ASSERT_GT(steady.size(), 100u);
    // The same lead that free mode uses, recomputed from the settled average: 0.75 × 6.94 = 5.21
    // ms, which is less than P/2 = 5.56 ms. Rounding it to whole nanoseconds can differ by one
    // from the comparison made in seconds, hence the extra nanosecond in the check below.
    const Duration lead =
        std::min(nanoseconds(5'555'555), nanoseconds(std::llround(0.75 * final_state.avg_interval * 1e9)));
    for (std::size_t i = 0; i < steady.size(); ++i) {
        const Encode& e = steady[i];
        EXPECT_EQ(e.next_deadline, e.deadline + p) << i << ": off the grid";
        // Never before the lead: the next image could still have made the deadline.
        EXPECT_GE(e.at + lead + nanoseconds(1), e.deadline) << i;
        // Without a new image only at the late point, within one 1 ms time-out.
        if (!e.changed) {
            EXPECT_GE(e.at, e.deadline + p / 8) << i;
        }
        // The extra millisecond comes from the time-out, which is whole milliseconds and at least
        // 1: with a fraction left to the late point, the loop wakes up to 1 ms after it.
        EXPECT_LE(e.at, e.deadline + p / 8 + milliseconds(1)) << i;
    }
    EXPECT_NEAR(static_cast<double>(steady.size()), 180.0, 1.0);
}

TEST_F(PacingLoop, StillDesktopEncodesNothingThenStartsANewGrid) {
    // A 144 Hz desktop that stops between 1.0 s and 1.5 s.
    const Duration p = frame_period(90);
    const auto all =
        run(90, nanoseconds(6'944'444), seconds(2), microseconds(300), milliseconds(1000), milliseconds(1500));
    std::optional<Encode> first_after_gap;
    // The last image before the gap may still be waiting for its deadline when the desktop stops.
    // 20 ms cover that wait: one period of 11.1 ms, the late point 1.4 ms after it and a 1 ms
    // time-out.
    for (const Encode& e : all) {
        EXPECT_FALSE(e.at > t0 + milliseconds(1020) && e.at < t0 + milliseconds(1500))
            << "encoded while the desktop was still";
        if (!first_after_gap && e.at >= t0 + milliseconds(1500)) first_after_gap = e;
    }
    ASSERT_TRUE(first_after_gap.has_value());
    // After half a second of stillness the old deadline is many periods behind. The new one has to
    // start from this encode; stepping the old grid forward would leave deadlines in the past and
    // cause a burst of encodes.
    EXPECT_EQ(first_after_gap->next_deadline, first_after_gap->at + p);
}

// ---- Stream check --------------------------------------------------------------------------

TEST(PacingStreamCheck, RunsOncePerSecond) {
    StreamCheckState s = start_stream_check(t0);
    EXPECT_FALSE(stream_check_due(s, t0 + milliseconds(999)));
    EXPECT_TRUE(stream_check_due(s, t0 + milliseconds(1000)));
    EXPECT_FALSE(stream_check_due(s, t0 + milliseconds(1999)));
    // A call that returns true restarts the second from its own instant, not from a fixed grid.
    // This check comes 100 ms late at 2100 ms, so 3000 ms is too early and the next one falls at
    // 3100 ms. Calls that return false leave the schedule alone.
    EXPECT_TRUE(stream_check_due(s, t0 + milliseconds(2100)));
    EXPECT_FALSE(stream_check_due(s, t0 + milliseconds(3000)));
    EXPECT_TRUE(stream_check_due(s, t0 + milliseconds(3100)));
}

class PacingStreamSizeCheck : public ::testing::Test {
protected:
    // The frame rate equals the configured one and display_rate is not set, so the size is the
    // only thing these tests expect to change. `current` is copied at each call; a test that wants
    // a size treated as applied assigns it first.
    StreamCheckInputs inputs_for(std::uint32_t headset_width) const {
        StreamCheckInputs in;
        in.desktop_width = 2560;
        in.desktop_height = 1440;
        in.current_size = current;
        in.headset_width = headset_width;
        in.fps = 60;
        in.configured_fps = 60;
        return in;
    }
    // Checks at t0 + `at` with the headset asking for `width`.
    StreamCheckResult check(Duration at, std::uint32_t width) {
        // Results depend on earlier calls through `state`, so a test has to call this with
        // increasing times.
        return check_stream(state, t0 + at, inputs_for(width));
    }

    StreamCheckState state = start_stream_check(t0);
    StreamSize current{2560, 1440};
};

TEST_F(PacingStreamSizeCheck, NewSizeAfterTwoSecondsOfAgreement) {
    EXPECT_FALSE(check(seconds(1), 1832).reconfigure());
    EXPECT_FALSE(check(seconds(2), 1832).reconfigure());
    // The size was first asked for at 1 s, so 1999 ms have passed here and the 2 s are not yet
    // full.
    EXPECT_FALSE(check(milliseconds(2999), 1832).reconfigure());
    const StreamCheckResult r = check(seconds(3), 1832);
    ASSERT_TRUE(r.new_size.has_value());
    // 1832 is below 85 % of 2560 (2176), so the width goes up to the 1920 bucket and the height
    // follows the aspect.
    EXPECT_EQ(*r.new_size, (StreamSize{1920, 1080}));
    EXPECT_EQ(r.requested_width, 1832u);
    EXPECT_FALSE(r.new_fps.has_value());
    // Handing out the size also clears it; otherwise the finished wait would still be on record
    // for later checks.
    EXPECT_FALSE(state.pending_size.has_value());
}

TEST_F(PacingStreamSizeCheck, AnotherSizeRestartsTheWait) {
    EXPECT_FALSE(check(seconds(1), 1832).reconfigure());  // 1920 × 1080 pending
    EXPECT_FALSE(check(seconds(2), 1500).reconfigure());  // 1600 × 900 pending from now
    // Two seconds after the first request, but the wait belongs to one size: 1600 × 900 has been
    // pending for just one second.
    EXPECT_FALSE(check(seconds(3), 1500).reconfigure());
    const StreamCheckResult r = check(seconds(4), 1500);
    ASSERT_TRUE(r.new_size.has_value());
    EXPECT_EQ(*r.new_size, (StreamSize{1600, 900}));
}

TEST_F(PacingStreamSizeCheck, TheCurrentSizeAgainForgetsThePendingOne) {
    EXPECT_FALSE(check(seconds(1), 1832).reconfigure());
    EXPECT_FALSE(check(seconds(2), 0).reconfigure());  // back to the desktop size
    EXPECT_FALSE(state.pending_size.has_value());
    // If the request from 1 s were still remembered, its two seconds would be over here and the
    // size would change, although the headset had gone back in between.
    EXPECT_FALSE(check(seconds(3), 1832).reconfigure());  // the wait starts again
    EXPECT_FALSE(check(seconds(4), 1832).reconfigure());
    EXPECT_TRUE(check(seconds(5), 1832).new_size.has_value());
}

TEST_F(PacingStreamSizeCheck, FixedWidthIgnoresTheHeadset) {
    // 1280 × 720 already matches the fixed width, so the check has nothing to change. The
    // headset's 2560 would otherwise ask for the full desktop, and five checks give that request
    // more than its 2 s to take effect.
    current = stream_size(2560, 1440, 1280);  // applied at the session start
    for (int i = 1; i <= 5; ++i) {
        StreamCheckInputs in = inputs_for(2560);
        in.fixed_width = 1280;
        const StreamCheckResult r = check_stream(state, t0 + seconds(i), in);
        EXPECT_FALSE(r.reconfigure()) << i;
        EXPECT_EQ(r.requested_width, 1280u);
    }
}

TEST(PacingFrameRate, FollowsTheHeadsetUnlessFixed) {
    struct Case {
        std::uint32_t configured;
        bool fixed;
        std::uint32_t display_rate;
        std::uint32_t expected;
    };
    // A headset rate of 0 means it is unknown, and the configured rate is used. Otherwise the
    // headset's rate is followed but held between 30 and 120 fps: 144 becomes 120 and 20 becomes
    // 30. With the fixed flag set the headset's rate is ignored.
    const Case cases[] = {
        {60, false, 90, 90}, {60, false, 0, 60},    {60, true, 90, 60},  {72, false, 144, 120},
        {60, false, 20, 30}, {60, false, 120, 120}, {60, false, 30, 30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(target_frame_rate(c.configured, c.fixed, c.display_rate), c.expected)
            << c.configured << (c.fixed ? " fixed" : "") << ", headset " << c.display_rate;
    }
}

TEST(PacingStreamCheck, NewFrameRateAtOnceAndTogetherWithASize) {
    StreamCheckState state = start_stream_check(t0);
    StreamCheckInputs in;
    in.desktop_width = 1920;
    in.desktop_height = 1080;
    in.current_size = {1920, 1080};
    in.fps = 60;
    in.configured_fps = 60;
    in.display_rate = 90;
    // Unlike a size, a frame rate is reported at the first check that sees it, with no two-second
    // wait.
    StreamCheckResult r = check_stream(state, t0 + seconds(1), in);
    EXPECT_EQ(r.new_fps, std::optional<std::uint32_t>(90));
    EXPECT_FALSE(r.new_size.has_value());

    // The check does not store the new rate itself. The caller has to put the applied rate into
    // the inputs, or the same change is reported again, as at 4 to 6 s below.
    in.fps = 90;  // applied
    EXPECT_FALSE(check_stream(state, t0 + seconds(2), in).reconfigure());

    in.fps_fixed = true;  // --fps: the headset's rate does not count, the configured one does
    r = check_stream(state, t0 + seconds(3), in);
    EXPECT_EQ(r.new_fps, std::optional<std::uint32_t>(60));

    in.fps = 60;
    in.fps_fixed = false;
    // The width request starts its wait at 4 s. The rate change to 90 is left unapplied on
    // purpose, so it is still open when the size is accepted at 6 s and one result carries both.
    in.headset_width = 1280;
    EXPECT_FALSE(check_stream(state, t0 + seconds(4), in).new_size.has_value());
    EXPECT_TRUE(check_stream(state, t0 + seconds(5), in).new_fps.has_value());
    r = check_stream(state, t0 + seconds(6), in);
    EXPECT_EQ(r.new_size, std::optional<StreamSize>(StreamSize{1280, 720}));
    EXPECT_EQ(r.new_fps, std::optional<std::uint32_t>(90));
}

// ---- Bitrate adaptation --------------------------------------------------------------------

// An encoder's set_bitrate that records its calls and fails when told to.
class PacingBitrate : public ::testing::Test {
protected:
    // The returned function captures this fixture, so it must not outlive the test. A call is
    // recorded before the failure is decided, so `calls` lists attempts, including refused ones.
    SetBitrate encoder() {
        return [this](std::uint32_t kbps) -> Status {
            calls.push_back(kbps);
            if (fail) return make_error("encoder refused");
            return {};
        };
    }
    // Reports `frames` more frames of which `lost` were lost, as the headset's cumulative counts.
    std::optional<BitrateChange> report(std::uint32_t frames, std::uint32_t lost) {
        // adapt_bitrate takes running totals and works out the window itself. `lost` must not
        // exceed `frames`, or the unsigned subtraction wraps.
        received += frames - lost;
        lost_total += lost;
        return adapt_bitrate(state, received, lost_total, encoder());
    }

    // The bounds become 8000 and 40000, and the tests start at the upper one.
    BitrateState state = start_bitrate(40000, 60);
    std::uint32_t received = 0;
    std::uint32_t lost_total = 0;
    std::vector<std::uint32_t> calls;
    bool fail = false;
};

TEST_F(PacingBitrate, StartsAtTheMaximum) {
    EXPECT_EQ(state.current, 40000u);
    EXPECT_EQ(state.maximum, 40000u);
    EXPECT_EQ(state.minimum, 8000u);
    EXPECT_EQ(state.clean_windows, 0u);
}

TEST_F(PacingBitrate, StepsByLossOverAWindow) {
    struct Case {
        std::uint32_t frames, lost;
        std::uint32_t expected;
    };
    // Loss above 5 % cuts the bitrate to three quarters, 30000; above 2 % it takes off a tenth,
    // 36000; at or below 2 % the bitrate stays. The share counts lost frames against received plus
    // lost: 51 of 1000 is 5.1 % and 21 of 1000 is 2.1 %, each just over its limit.
    const Case cases[] = {
        {100, 6, 30000},   {100, 3, 36000},   {100, 1, 40000}, {100, 5, 36000},  // exactly 5 % is not above 5 %
        {100, 2, 40000},                                                         // exactly 2 % is not above 2 %
        {10, 1, 30000},                                                          // the smallest window judged
        {1000, 51, 30000}, {1000, 21, 36000},
    };
    for (const Case& c : cases) {
        state = start_bitrate(40000, 60);
        // The totals have to restart with the state: its baseline is fresh, so leftover totals
        // would add the frames of earlier rows to this window.
        received = lost_total = 0;
        calls.clear();
        const auto change = report(c.frames, c.lost);
        EXPECT_EQ(state.current, c.expected) << c.lost << " of " << c.frames;
        if (c.expected == 40000) {
            EXPECT_FALSE(change.has_value());
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_TRUE(change.has_value());
            EXPECT_EQ(change->from, 40000u);
            EXPECT_EQ(change->to, c.expected);
            EXPECT_EQ(calls, std::vector<std::uint32_t>{c.expected});
        }
    }
}

TEST_F(PacingBitrate, ThirdCleanWindowRaisesAndEveryFurtherOne) {
    ASSERT_TRUE(report(100, 6).has_value());
    EXPECT_EQ(state.current, 30000u);
    EXPECT_FALSE(report(100, 0).has_value());
    EXPECT_FALSE(report(100, 0).has_value());
    auto change = report(100, 0);
    ASSERT_TRUE(change.has_value());
    // A raise adds a twentieth in whole numbers plus 1: 30000 + 1500 + 1 = 31501, then 31501 +
    // 1575 + 1 = 33077. The count of clean windows is not cleared by a raise, so the fourth clean
    // window raises again at once.
    EXPECT_EQ(state.current, 31501u);
    EXPECT_EQ(bitrate_change_log_line(*change), "bitrate 30000 -> 31501 kbps (headset lost 0.0 % of frames)");
    ASSERT_TRUE(report(100, 0).has_value());
    EXPECT_EQ(state.current, 33077u);
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{30000, 31501, 33077}));
}

TEST_F(PacingBitrate, SmallLossHoldsTheCleanCountHigherLossResetsIt) {
    ASSERT_TRUE(report(100, 6).has_value());  // 30000
    report(100, 0);
    report(100, 0);                            // two clean windows
    EXPECT_FALSE(report(100, 1).has_value());  // 1 %: unchanged, count kept
    // A loss above zero but within 2 % neither counts as clean nor breaks the run; an occasional
    // lost frame therefore does not hold back recovery for another three windows.
    EXPECT_EQ(state.clean_windows, 2u);
    ASSERT_TRUE(report(100, 0).has_value());  // the third clean one raises
    EXPECT_EQ(state.current, 31501u);

    EXPECT_TRUE(report(100, 3).has_value());  // 3 %: down a tenth, count reset
    // 31501 × 0.9 = 28350.9, cut to whole kbps.
    EXPECT_EQ(state.current, 28350u);
    EXPECT_EQ(state.clean_windows, 0u);
    EXPECT_FALSE(report(100, 0).has_value());
    EXPECT_FALSE(report(100, 0).has_value());
    EXPECT_TRUE(report(100, 0).has_value());
}

TEST_F(PacingBitrate, LogLineShowsTheLossWithOneDecimal) {
    const auto change = report(100, 6);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(bitrate_change_log_line(*change), "bitrate 40000 -> 30000 kbps (headset lost 6.0 % of frames)");
    // The logged loss covers this window alone: 10 of 300 is 3.3 %, whereas the totals since the
    // start would give 16 of 400, or 4.0 %. Being between 2 and 5 %, it takes a tenth off 30000.
    const auto second = report(300, 10);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(bitrate_change_log_line(*second), "bitrate 30000 -> 27000 kbps (headset lost 3.3 % of frames)");
}

TEST_F(PacingBitrate, TooSmallAWindowKeepsTheBaseline) {
    // A loss of 3 in 9 would be 33 %, but fewer than 10 frames are too few to act on. Leaving the
    // baseline in place carries them into the next window instead of dropping them.
    EXPECT_FALSE(report(9, 3).has_value());  // 9 frames: not judged
    EXPECT_EQ(state.base_received, 0u);
    EXPECT_EQ(state.base_lost, 0u);
    // Judged from the same baseline: 3 lost of 100 in all, not 0 of 91.
    EXPECT_TRUE(report(91, 0).has_value());
    EXPECT_EQ(state.current, 36000u);
    EXPECT_EQ(state.base_received, 97u);
    EXPECT_EQ(state.base_lost, 3u);
}

TEST_F(PacingBitrate, CountersGoingBackwardsRebase) {
    // The later steps pass totals straight to adapt_bitrate, past the fixture's own running
    // totals, so report must not be used again in this test.
    report(1000, 0);  // baseline at 1000 received
    EXPECT_EQ(state.base_received, 1000u);
    // The headset restarted its counters: 50 received since.
    EXPECT_FALSE(adapt_bitrate(state, 50, 0, encoder()).has_value());
    EXPECT_EQ(state.base_received, 50u);
    EXPECT_TRUE(calls.empty());
    // The next report is judged against the new baseline: 10 lost of 100.
    const auto change = adapt_bitrate(state, 140, 10, encoder());
    // The window since the new baseline is 140 − 50 = 90 received plus 10 lost, a loss of 10 %,
    // which cuts 40000 to 30000.
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(state.current, 30000u);

    // Only the lost counter going back re-bases too.
    EXPECT_FALSE(adapt_bitrate(state, 300, 2, encoder()).has_value());
    // Received went up from 140 while lost fell from 10 to 2. Subtracting unsigned counts would
    // turn that fall into billions of lost frames, so either counter going back has to reset both
    // baselines.
    EXPECT_EQ(state.base_received, 300u);
    EXPECT_EQ(state.base_lost, 2u);
}

TEST_F(PacingBitrate, RefusedChangeKeepsTheBitrateAndConsumesTheWindow) {
    fail = true;
    EXPECT_FALSE(report(100, 6).has_value());
    EXPECT_EQ(calls, std::vector<std::uint32_t>{30000});
    EXPECT_EQ(state.current, 40000u);
    // The baseline moves although the encoder refused, so one bad window leads to one attempt and
    // is not retried with old losses.
    EXPECT_EQ(state.base_received, 94u);
    EXPECT_EQ(state.base_lost, 6u);
    // The next window is clean: the lost frames are not judged again.
    fail = false;
    // Had the baseline stayed, this window would hold 6 lost of 200, or 3 %, and would ask for
    // another cut.
    EXPECT_FALSE(report(100, 0).has_value());
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(state.current, 40000u);
}

TEST_F(PacingBitrate, StaysWithinTheBounds) {
    // At the maximum, clean windows call nothing.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(report(100, 0).has_value());
    EXPECT_TRUE(calls.empty());
    // Down to the minimum and no further.
    for (int i = 0; i < 10; ++i) report(100, 20);
    // Cuts to three quarters go from 40000 through 30000, 22500, 16875 and 12656 to about 9492;
    // the next would be about 7119 and is raised to 8000. Ten windows are more than enough to get
    // there.
    EXPECT_EQ(state.current, 8000u);
    const std::size_t at_minimum = calls.size();
    EXPECT_FALSE(report(100, 50).has_value());
    // When the clamped result equals the current bitrate the encoder is not called, so heavy loss
    // at the minimum does not reconfigure it over and over.
    EXPECT_EQ(calls.size(), at_minimum);
    // Up again, capped at the maximum.
    for (int i = 0; i < 100; ++i) report(100, 0);
    EXPECT_EQ(state.current, 40000u);
    // Growing fivefold at about 5 % a step takes some 34 raises, well within 100 windows. The last
    // call has to be the capped value itself, not a step beyond it.
    EXPECT_EQ(calls.back(), 40000u);
}

TEST_F(PacingBitrate, FiveHundredKbpsNeverChanges) {
    state = start_bitrate(500, 60);
    // A fifth of 500 is 100, the floor raises it to 3000 and the maximum brings it back to 500.
    // Both bounds are then equal, and a step in either direction is clamped to the current value.
    EXPECT_EQ(state.minimum, 500u);
    EXPECT_EQ(state.maximum, 500u);
    report(100, 30);
    for (int i = 0; i < 6; ++i) report(100, 0);
    EXPECT_EQ(state.current, 500u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PacingBitrate, WindowCountedWithoutOverflow) {
    // Counters near the top of their range: the window is 4 294 967 295 + 10 frames, not 9.
    EXPECT_FALSE(adapt_bitrate(state, std::numeric_limits<std::uint32_t>::max(), 10, encoder()).has_value());
    // The moved baseline is the proof: a sum wrapped to 9 would fall below the 10-frame limit and
    // leave it at 0. Ten lost out of more than four billion is practically no loss, so the bitrate
    // stays.
    EXPECT_EQ(state.base_received, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(state.base_lost, 10u);
}

TEST_F(PacingBitrate, NewFrameRateScalesTheCurrentBitrate) {
    set_bitrate_frame_rate(state, 90);
    EXPECT_EQ(state.maximum, 60000u);
    EXPECT_EQ(state.minimum, 12000u);
    // The current bitrate keeps its place relative to the rate: 40000 × 90 / 60 = 60000, so a
    // stream at its maximum stays there.
    EXPECT_EQ(state.current, 60000u);

    report(100, 6);  // 45000
    EXPECT_EQ(state.current, 45000u);
    set_bitrate_frame_rate(state, 60);
    // The reduction earned through loss survives the change of rate: 45000 × 60 / 90 = 30000, not
    // the full 40000.
    EXPECT_EQ(state.current, 30000u);
    EXPECT_EQ(state.maximum, 40000u);

    state.current = 8000;  // the minimum: stays within the new bounds
    // Below 60 fps the bounds do not shrink, so at 30 fps they remain 8000 and 40000, and 8000 is
    // still the lowest value allowed.
    set_bitrate_frame_rate(state, 30);
    EXPECT_EQ(state.current, 8000u);

    BitrateState big = start_bitrate(400000, 60);  // a 64-bit product
    set_bitrate_frame_rate(big, 72);
    // 400000 × 72 / 60 = 480000, just under the 500000 cap, so the result comes from scaling and
    // not from the limit.
    EXPECT_EQ(big.maximum, 480000u);
    EXPECT_EQ(big.current, 480000u);
}

TEST_F(PacingBitrate, RebaseAfterReconfiguration) {
    report(100, 0);
    report(100, 0);
    // Takes the given totals as the new baseline without judging them, so frames lost up to this
    // point do not count against the stream afterwards. The two clean windows are dropped too, and
    // a raise needs three new ones.
    rebase_bitrate(state, 5000, 40);
    EXPECT_EQ(state.base_received, 5000u);
    EXPECT_EQ(state.base_lost, 40u);
    EXPECT_EQ(state.clean_windows, 0u);
}

TEST_F(PacingBitrate, BackToTheMaximumWithoutAHeadset) {
    // The result tells whether the bitrate had to change; at the maximum it is false and the
    // encoder is left alone.
    EXPECT_FALSE(restore_maximum_bitrate(state, encoder()));  // already there
    EXPECT_TRUE(calls.empty());
    report(100, 6);
    fail = true;  // an encoder error does not keep the lower bitrate
    EXPECT_TRUE(restore_maximum_bitrate(state, encoder()));
    // In contrast to adapt_bitrate, which keeps the old value when the encoder refuses, the state
    // goes to the maximum here in spite of the error. The check of `calls` below shows that the
    // encoder was still asked.
    EXPECT_EQ(state.current, 40000u);
    EXPECT_EQ(calls.back(), 40000u);
}

}  // namespace
}  // namespace veilcast
