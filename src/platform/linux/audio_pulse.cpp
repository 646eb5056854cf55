// Loopback capture on PulseAudio: a record stream on the monitor of the default sink, in the
// sink's own sample format and rate, with 2.5 ms fragments. The asynchronous API runs on a
// mainloop that the capturing thread iterates itself without blocking, so reads are polled
// like the Core Audio capture client.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>

#include "core/format.hpp"
#include "peripherals/audio.hpp"

namespace veilcast {

namespace {

// open() turns this into one deadline shared by the connection, the server query and the sink
// query, so the three together get one second, not one each. start() takes a fresh second for its
// stream.
constexpr auto kServerTimeout = std::chrono::seconds(1);
// 10 ms in microseconds: the longest a single poll in wait() sleeps before the states and the
// deadline are looked at again.
constexpr pa_usec_t kWaitSliceUsec = 10'000;
// Bounds the event rounds of one read_packets() call, so that a connection with a steady flow of
// events cannot keep the caller from reaching its audio.
constexpr int kMaxDispatchRounds = 64;
// All bits set, so as an unsigned sort key it comes after every speaker bit; describe() relies on
// this to put such channels last.
constexpr std::uint32_t kNoBit = ~std::uint32_t{0};

// The channel-mask bit of a position; kNoBit for mono and auxiliary channels.
std::uint32_t speaker_bit(pa_channel_position_t position) {
    switch (position) {
        case PA_CHANNEL_POSITION_FRONT_LEFT: return kSpeakerFrontLeft;
        case PA_CHANNEL_POSITION_FRONT_RIGHT: return kSpeakerFrontRight;
        case PA_CHANNEL_POSITION_FRONT_CENTER: return kSpeakerFrontCenter;
        case PA_CHANNEL_POSITION_LFE: return kSpeakerLowFrequency;
        case PA_CHANNEL_POSITION_REAR_LEFT: return kSpeakerBackLeft;
        case PA_CHANNEL_POSITION_REAR_RIGHT: return kSpeakerBackRight;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return kSpeakerFrontLeftOfCenter;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return kSpeakerFrontRightOfCenter;
        case PA_CHANNEL_POSITION_REAR_CENTER: return kSpeakerBackCenter;
        case PA_CHANNEL_POSITION_SIDE_LEFT: return kSpeakerSideLeft;
        case PA_CHANNEL_POSITION_SIDE_RIGHT: return kSpeakerSideRight;
        case PA_CHANNEL_POSITION_TOP_CENTER: return kSpeakerTopCenter;
        // The remaining top positions take the six bits directly above kSpeakerTopCenter, front
        // row from left to right and then the rear row.
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return kSpeakerTopCenter << 1;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return kSpeakerTopCenter << 2;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return kSpeakerTopCenter << 3;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return kSpeakerTopCenter << 4;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return kSpeakerTopCenter << 5;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return kSpeakerTopCenter << 6;
        default: return kNoBit;
    }
}

// Filled by the sink callback while finish() runs the loop. `done` marks the end of the answer and
// `found` that an entry came with it; an unknown sink ends with done set and found still false.
// The monitor name is copied because the info structure lives only during the callback.
struct SinkDescription {
    bool done = false;
    bool found = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::string monitor;
};

struct ServerDescription {
    bool done = false;
    std::string default_sink;
};

// Expects open(), then start(), then repeated read_packets() calls. Callbacks run only inside the
// loop calls made here, on the calling thread, so the fields need no lock; for the same reason the
// object must not be used from two threads at once.
class PulseLoopback final : public LoopbackCapture {
public:
    PulseLoopback() = default;
    ~PulseLoopback() override { close(); }
    PulseLoopback(const PulseLoopback&) = delete;
    PulseLoopback& operator=(const PulseLoopback&) = delete;

    // Finds the default sink in two queries, first its name and then its format and monitor, and
    // keeps what start() needs. An early return leaves the loop and context in place; the next
    // open(), close() or the destructor releases them.
    Result<WaveFormat> open() override {
        close();
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr) return make_error("PulseAudio: cannot create a main loop");
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "veilcast");
        if (context_ == nullptr) return make_error("PulseAudio: cannot create a context");
        // NOAUTOSPAWN makes a missing sound server an error instead of starting one. The call only
        // begins connecting; the state reaches READY while wait() runs the loop.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return server_error("cannot reach the sound server");
        }
        const Instant deadline = now() + kServerTimeout;
        if (auto ready = wait([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, deadline,
                              "cannot reach the sound server");
            !ready) {
            return std::move(ready).take_error();
        }

        ServerDescription server;
        // The callback writes into the local `server` through the user pointer, so the operation
        // must be finished or cancelled before this scope ends. finish() does both.
        pa_operation* operation = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* out = static_cast<ServerDescription*>(user);
                if (info != nullptr && info->default_sink_name != nullptr) {
                    out->default_sink = info->default_sink_name;
                }
                out->done = true;
            },
            &server);
        if (auto answered = finish(operation, server.done, deadline, "cannot query the sound server"); !answered) {
            return std::move(answered).take_error();
        }
        if (server.default_sink.empty()) return make_error("PulseAudio: no default output device");

        SinkDescription sink;
        operation = pa_context_get_sink_info_by_name(
            context_, server.default_sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto* out = static_cast<SinkDescription*>(user);
                // The sink query calls back once per entry with eol 0 and then once more with eol
                // nonzero and no info, negative on failure. The test has to come before any use of
                // `info`.
                if (eol != 0) {
                    out->done = true;
                    return;
                }
                out->found = true;
                out->spec = info->sample_spec;
                out->map = info->channel_map;
                out->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
            },
            &sink);
        const std::string what = "cannot read the output " + server.default_sink;
        if (auto answered = finish(operation, sink.done, deadline, what); !answered) {
            return std::move(answered).take_error();
        }
        // The channel counts must agree because describe() orders the channels by the map while
        // the stream is created from the sample spec.
        if (!sink.found || sink.monitor.empty() || sink.map.channels != sink.spec.channels) {
            return make_error("PulseAudio: " + what);
        }
        monitor_ = sink.monitor;
        spec_ = sink.spec;
        return describe(sink.spec, sink.map);
    }

    // Uses monitor_, spec_ and record_map_ as open() left them. Giving the stream the sink's own
    // sample format and rate avoids a conversion in the server; only the channel order may differ.
    Status start() override {
        if (context_ == nullptr) return make_error("PulseAudio: no output device open");
        stream_ = pa_stream_new(context_, "loopback", &spec_, &record_map_);
        if (stream_ == nullptr) return server_error("cannot create the record stream");
        frame_bytes_ = pa_frame_size(&spec_);
        pa_buffer_attr attributes{};
        // The value -1 leaves a setting to the server. tlength, prebuf and minreq concern playback
        // only; for recording, fragsize is the one that sets the latency.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        // The fragment size is in bytes and a whole number of frames. With 2.5 ms at 48 kHz in
        // stereo float, that is 120 frames of 8 bytes, 960 bytes.
        attributes.fragsize = static_cast<std::uint32_t>(frames_per_chunk(spec_.rate) * frame_bytes_);
        // DONT_MOVE: when the device goes away the stream fails and the next capture opens the
        // then default device in its own format, as on Windows.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, monitor_.c_str(), &attributes, flags) < 0) {
            return server_error("cannot record from " + monitor_);
        }
        // Connecting the stream is only a request as well; a refusal shows up as a failed stream
        // state, which wait() tests on each turn.
        return wait([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }, now() + kServerTimeout,
                    "cannot record from " + monitor_);
    }

    // Dispatches pending events without sleeping, then hands over the fragments that have arrived.
    // Returns 0 when there is nothing yet. If an error occurs midway, packets already given to the
    // handler stay delivered, but their count is lost.
    Result<std::size_t> read_packets(const PacketHandler& handler) override {
        if (stream_ == nullptr) return make_error("PulseAudio: no capture started");
        for (int round = 0; round < kMaxDispatchRounds; ++round) {
            const int dispatched = pa_mainloop_iterate(loop_, 0, nullptr);
            if (dispatched < 0) return server_error("the sound server connection failed");
            if (dispatched == 0) break;
        }
        // The events just dispatched may have ended the context or the stream, and the calls below
        // need both to be ready.
        if (auto healthy = check_states("the capture stopped"); !healthy) {
            return std::move(healthy).take_error();
        }
        std::size_t packets = 0;
        for (;;) {
            const std::size_t readable = pa_stream_readable_size(stream_);
            if (readable == static_cast<std::size_t>(-1)) return server_error("the capture stopped");
            if (readable == 0) break;
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0) return server_error("the capture stopped");
            // An empty peek means the buffer holds nothing, and PulseAudio wants no drop in that
            // case. A hole is different: data is null but bytes is not zero, and it must be
            // dropped like real data.
            if (bytes == 0) break;
            const auto frames = static_cast<std::uint32_t>(bytes / frame_bytes_);
            // A hole in the stream (no data for that stretch) converts as silence.
            const ByteView view =
                data != nullptr ? ByteView(static_cast<const std::uint8_t*>(data), bytes) : ByteView();
            // The view points into the stream's own buffer, which stays valid until the drop
            // below, so the handler has to run first and copy what it wants to keep. For a hole
            // the view is empty while `frames` still gives its length.
            handler(CapturePacket{view, frames, false});
            pa_stream_drop(stream_);
            ++packets;
        }
        return packets;
    }

    // Releases in the reverse order of creation, since the stream belongs to the context and the
    // context uses the loop's API. The null checks allow calls after a partial open() and repeated
    // calls.
    void close() override {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_ != nullptr) {
            pa_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

private:
    // Reads the last error of the context, so it has to be called before close() and before
    // another PulseAudio call can replace the code.
    Error server_error(const std::string& what) const {
        const int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
        return make_error(format("PulseAudio: {}: {}", what, pa_strerror(code)));
    }

    Status check_states(const std::string& what) const {
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) return server_error(what);
        if (stream_ != nullptr && pa_stream_get_state(stream_) != PA_STREAM_READY) return server_error(what);
        return {};
    }

    // Runs the main loop in short blocking slices until `done` holds, the connection fails or
    // the deadline passes.
    template <class Done>
    Status wait(Done done, Instant deadline, const std::string& what) {
        for (;;) {
            // Tested before the states and the deadline, so an answer that arrived in the last
            // slice still counts.
            if (done()) return {};
            const pa_context_state_t context = pa_context_get_state(context_);
            if (!PA_CONTEXT_IS_GOOD(context)) return server_error(what);
            if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                return server_error(what);
            }
            if (now() >= deadline) return make_error(format("PulseAudio: {}: no answer", what));
            // These three calls are one loop iteration taken apart, because prepare accepts a
            // timeout. A blocking pa_mainloop_iterate() could sleep past the deadline when no
            // event arrives.
            if (pa_mainloop_prepare(loop_, static_cast<int>(kWaitSliceUsec)) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                return server_error(what);
            }
        }
    }

    // Takes over the operation reference. `done` is a reference to the caller's flag, which the
    // callback sets during wait(); a copy would stay false until the timeout. A null operation
    // means the request could not be made.
    Status finish(pa_operation* operation, const bool& done, Instant deadline, const std::string& what) {
        if (operation == nullptr) return server_error(what);
        auto waited = wait([&done] { return done; }, deadline, what);
        // After a timeout this stops a late callback from writing into the caller's local that is
        // about to go away. After a normal answer it has no effect.
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return waited;
    }

    // The sink's format as a mix format. The record stream takes the sink's channels with the
    // speakers in mask bit order, then the channels without a speaker bit, so that the mask
    // describes the channel order as it does on Windows.
    WaveFormat describe(const pa_sample_spec& spec, const pa_channel_map& map) {
        std::array<std::uint32_t, PA_CHANNELS_MAX> keys{};
        std::uint32_t mask = 0;
        for (unsigned c = 0; c < map.channels; ++c) {
            const std::uint32_t bit = speaker_bit(map.map[c]);
            // A speaker that occurs twice keeps its bit for the first channel only; the second is
            // treated as having none. Each mask bit thus stands for exactly one channel.
            keys[c] = (bit != kNoBit && (mask & bit) == 0) ? bit : kNoBit;
            if (keys[c] != kNoBit) mask |= bit;
        }
        std::array<unsigned, PA_CHANNELS_MAX> order{};
        std::iota(order.begin(), order.begin() + map.channels, 0u);
        // A stable sort keeps the channels without a bit in the sink's order. For front left,
        // front right, rear left, rear right, center, LFE the order becomes 0, 1, 4, 5, 2, 3: the
        // fronts, center, LFE, then the rears.
        std::stable_sort(order.begin(), order.begin() + map.channels,
                         [&keys](unsigned a, unsigned b) { return keys[a] < keys[b]; });
        record_map_ = map;
        // PulseAudio matches channels by position, so a stream with this map receives the samples
        // already rearranged and nothing has to be shuffled when reading.
        for (unsigned c = 0; c < map.channels; ++c) record_map_.map[c] = map.map[order[c]];

        WaveFormat wave;
        wave.format_tag = kWaveFormatExtensible;
        wave.channels = spec.channels;
        wave.sample_rate = spec.rate;
        wave.block_align = static_cast<std::uint16_t>(pa_frame_size(&spec));
        wave.bits_per_sample = static_cast<std::uint16_t>(pa_sample_size(&spec) * 8);
        wave.channel_mask = mask;
        switch (spec.format) {
            case PA_SAMPLE_FLOAT32LE: wave.sub_format = kSubtypeIeeeFloat; break;
            case PA_SAMPLE_S16LE:
            case PA_SAMPLE_S32LE: wave.sub_format = kSubtypePcm; break;
            default:
                wave.sub_format = Guid{};  // another sample type: not a format the capture reads
                break;
        }
        return wave;
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::string monitor_;
    pa_sample_spec spec_{};
    pa_channel_map record_map_{};
    // Set by start() before any packet is read; the 1 keeps the division in read_packets() defined
    // until then.
    std::size_t frame_bytes_ = 1;
};

}  // namespace

std::unique_ptr<LoopbackCapture> create_loopback_capture() { return std::make_unique<PulseLoopback>(); }

}  // namespace veilcast
