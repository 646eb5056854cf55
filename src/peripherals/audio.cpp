#include "peripherals/audio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "net/send_path.hpp"

namespace veilcast {

namespace {

constexpr std::size_t kWaveFormatSize = 18;
constexpr std::size_t kExtensibleSize = 22;  // cbSize of a WAVEFORMATEXTENSIBLE

// A row with two zero gains still matters: the low-frequency channel takes up its place in the
// frame, so the channels after it keep their own gains.
struct DownMixRow {
    std::uint32_t bit;
    StereoGain gain;
};

// The fixed speaker down-mix, in increasing bit order.
constexpr std::array<DownMixRow, 11> kDownMix{{
    {kSpeakerFrontLeft, {1.0f, 0.0f}},
    {kSpeakerFrontRight, {0.0f, 1.0f}},
    {kSpeakerFrontCenter, {0.7071f, 0.7071f}},
    {kSpeakerLowFrequency, {0.0f, 0.0f}},
    {kSpeakerBackLeft, {0.7071f, 0.0f}},
    {kSpeakerBackRight, {0.0f, 0.7071f}},
    {kSpeakerFrontLeftOfCenter, {0.9239f, 0.3827f}},
    {kSpeakerFrontRightOfCenter, {0.3827f, 0.9239f}},
    {kSpeakerBackCenter, {0.5f, 0.5f}},
    {kSpeakerSideLeft, {0.7071f, 0.0f}},
    {kSpeakerSideRight, {0.0f, 0.7071f}},
}};

std::optional<SampleFormat> sample_format_of(const WaveFormat& format) {
    const std::uint16_t bits = format.bits_per_sample;
    switch (format.format_tag) {
        case kWaveFormatPcm:
            if (bits == 16) return SampleFormat::I16;
            break;
        case kWaveFormatIeeeFloat:
            if (bits == 32) return SampleFormat::F32;
            break;
        case kWaveFormatExtensible:
            if (format.sub_format == kSubtypePcm) {
                if (bits == 16) return SampleFormat::I16;
                if (bits == 32) return SampleFormat::I32;
            } else if (format.sub_format == kSubtypeIeeeFloat && bits == 32) {
                return SampleFormat::F32;
            }
            break;
        default: break;
    }
    return std::nullopt;
}

std::vector<StereoGain> down_mix_gains(const WaveFormat& format) {
    const std::size_t channels = format.channels;
    std::vector<StereoGain> gains(channels);
    // The mask counts only above two channels; extensible stereo, or a mask of zero, falls through
    // to the branches below.
    if (format.format_tag == kWaveFormatExtensible && format.channel_mask != 0 && channels > 2) {
        std::size_t channel = 0;
        for (const DownMixRow& row : kDownMix) {
            // A mask can name more speakers than the frame has channels, and this stop keeps the
            // write inside gains. With too few bits, the surplus channels keep zero gains and are
            // not heard.
            if (channel == channels) break;
            if (format.channel_mask & row.bit) gains[channel++] = row.gain;
        }
    } else if (channels == 1) {
        gains[0] = {1.0f, 1.0f};
    } else {
        // Needs at least two channels; read_mix_format rejects zero before calling, and one is
        // handled above. Channels past the second stay at zero.
        gains[0] = {1.0f, 0.0f};
        gains[1] = {0.0f, 1.0f};
    }
    float left = 0.0f;
    float right = 0.0f;
    for (const StereoGain& gain : gains) {
        left += gain.left;
        right += gain.right;
    }
    const float largest = std::max(left, right);
    // Both sides are divided by the same number, which keeps the left-right balance. With mask
    // 0x3F and six channels each side sums to 1 + 0.7071 + 0.7071 = 2.4142, so front left drops to
    // 0.4142 and the centre to 0.2929. Smaller sums are not raised.
    if (largest > 1.0f) {
        for (StereoGain& gain : gains) {
            gain.left /= largest;
            gain.right /= largest;
        }
    }
    return gains;
}

std::size_t sample_bytes(SampleFormat format) { return format == SampleFormat::I16 ? 2 : 4; }

std::int16_t to_sample16(float value) {
    // A NaN would pass through the clamp, and converting it to an integer is undefined behaviour.
    if (std::isnan(value)) return 0;
    // 0.5 gives 16383.5 and rounds to 16384; −1 gives −32767, so −32768 is never produced.
    const float scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

template <SampleFormat Format>
float read_sample(const std::uint8_t* p) {
    if constexpr (Format == SampleFormat::F32) {
        return std::bit_cast<float>(load_u32le(p));
    } else if constexpr (Format == SampleFormat::I16) {
        // Dividing by 32768 maps −32768 to exactly −1 and 32767 to just under 1.
        return static_cast<float>(static_cast<std::int16_t>(load_u16le(p))) * (1.0f / 32768.0f);
    } else {
        // A float has 24 significant bits, so the lowest bits of large 32-bit samples are rounded
        // away, well below 16-bit output precision.
        return static_cast<float>(static_cast<std::int32_t>(load_u32le(p))) * (1.0f / 2147483648.0f);
    }
}

// The caller guarantees frames × channels samples at data, one gain per channel, and room for
// frames × 2 values at out; nothing is checked here. The format is a template argument, so the
// inner loop does not branch on it.
template <SampleFormat Format>
void mix_frames(const MixInfo& mix, const std::uint8_t* data, std::uint32_t frames, std::int16_t* out) {
    constexpr std::size_t kBytes = Format == SampleFormat::I16 ? 2 : 4;
    const std::size_t channels = mix.channels;
    const StereoGain* gains = mix.gains.data();
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        float left = 0.0f;
        float right = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            const float sample = read_sample<Format>(data + c * kBytes);
            left += sample * gains[c].left;
            right += sample * gains[c].right;
        }
        data += channels * kBytes;
        out[0] = to_sample16(left);
        out[1] = to_sample16(right);
        out += 2;
    }
}

// Sleeps `length` in slices of at most `slice`, returning early once `stop` is set.
void pause_unless_stopped(const std::atomic<bool>& stop, Duration length, Duration slice) {
    const Instant until = now() + length;
    while (!stop.load()) {
        const Instant at = now();
        if (at >= until) return;
        // The last slice is cut to the time left. With a one-second pause and 100 ms slices, a
        // stop is noticed after about one slice.
        std::this_thread::sleep_for(std::min<Duration>(until - at, slice));
    }
}

// Closes the capture on every way out of a scope.
class CaptureSession {
public:
    explicit CaptureSession(LoopbackCapture& capture) : capture_(capture) {}
    ~CaptureSession() { capture_.close(); }
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

private:
    // Borrowed, so the capture must outlive the session.
    LoopbackCapture& capture_;
};

enum class CaptureEnd { Conditions, Unsupported };

// One capture, from opening the device until the headset leaves, sound is switched off or the
// stop flag is set; a device error comes back as the error.
Result<CaptureEnd> capture_while_wanted(Endpoint& endpoint, const std::atomic<bool>& audio_enabled,
                                        LoopbackCapture& capture, const AudioTiming& timing, std::uint32_t& sequence) {
    CaptureSession session(capture);
    auto wave = capture.open();
    if (!wave) return std::move(wave).take_error();
    const auto mix = read_mix_format(*wave);
    if (!mix) return CaptureEnd::Unsupported;
    if (auto started = capture.start(); !started) return std::move(started).take_error();
    log_line(format("audio: {} Hz, {} ch, {} -> 16-bit stereo", mix->sample_rate, mix->channels,
                    sample_format_name(mix->format)));

    AudioChunker chunker(mix->sample_rate);
    const PacketHandler convert = [&](const CapturePacket& packet) {
        convert_to_stereo16(*mix, packet.data, packet.frames, packet.silent, chunker.samples());
    };
    const ChunkSink send = [&endpoint](std::uint32_t number, std::uint32_t rate, std::span<const std::int16_t> current,
                                       std::span<const std::int16_t> redundant) {
        send_audio(endpoint, number, rate, current, redundant);
    };
    while (!endpoint.stop.load() && audio_enabled.load() && endpoint.connected()) {
        auto packets = capture.read_packets(convert);
        if (!packets) return std::move(packets).take_error();
        if (*packets == 0) {
            std::this_thread::sleep_for(timing.packet_poll);
            continue;
        }
        chunker.drain(sequence, send);
    }
    return CaptureEnd::Conditions;
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return "F32";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
    }
    return "?";
}

std::optional<WaveFormat> parse_wave_format(ByteView bytes) {
    // The extension size at offset 16 can be read only once the fixed 18 bytes are known to be
    // there.
    if (bytes.size() < kWaveFormatSize) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    WaveFormat format;
    format.format_tag = load_u16le(p);
    format.channels = load_u16le(p + 2);
    format.sample_rate = load_u32le(p + 4);
    format.block_align = load_u16le(p + 12);
    format.bits_per_sample = load_u16le(p + 14);
    const std::size_t extra = load_u16le(p + 16);
    if (bytes.size() < kWaveFormatSize + extra) return std::nullopt;
    if (format.format_tag == kWaveFormatExtensible) {
        if (extra < kExtensibleSize) return std::nullopt;
        const std::uint8_t* x = p + kWaveFormatSize;
        // Offsets count from the extension's start; its first two bytes are skipped. The mask
        // takes 2 to 5 and the GUID 6 to 21, which is why 22 bytes are required.
        format.channel_mask = load_u32le(x + 2);
        format.sub_format.data1 = load_u32le(x + 6);
        format.sub_format.data2 = load_u16le(x + 10);
        format.sub_format.data3 = load_u16le(x + 12);
        std::copy(x + 14, x + 22, format.sub_format.data4.begin());
    }
    return format;
}

std::size_t MixInfo::bytes_per_frame() const { return channels * sample_bytes(format); }

std::optional<MixInfo> read_mix_format(const WaveFormat& format) {
    const auto sample_format = sample_format_of(format);
    // Refusing zero channels here keeps the frame size above zero and gives down_mix_gains a first
    // element to write.
    if (!sample_format || format.channels == 0) return std::nullopt;
    MixInfo mix;
    mix.gains = down_mix_gains(format);
    mix.channels = format.channels;
    mix.sample_rate = format.sample_rate;
    mix.format = *sample_format;
    return mix;
}

void convert_to_stereo16(const MixInfo& mix, ByteView buffer, std::uint32_t frames, bool silent,
                         std::vector<std::int16_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + std::size_t{frames} * 2, 0);
    const std::size_t frame_bytes = mix.bytes_per_frame();
    if (buffer.data() == nullptr || silent || frame_bytes == 0 || mix.gains.size() != mix.channels) {
        return;
    }
    // A buffer shorter than its frame count converts what it holds; the rest stays silent.
    const auto present = static_cast<std::uint32_t>(std::min<std::size_t>(frames, buffer.size() / frame_bytes));
    std::int16_t* target = out.data() + at;
    switch (mix.format) {
        case SampleFormat::F32: mix_frames<SampleFormat::F32>(mix, buffer.data(), present, target); break;
        case SampleFormat::I16: mix_frames<SampleFormat::I16>(mix, buffer.data(), present, target); break;
        case SampleFormat::I32: mix_frames<SampleFormat::I32>(mix, buffer.data(), present, target); break;
    }
}

std::uint32_t frames_per_chunk(std::uint32_t sample_rate) {
    // Also covers a rate of 0: a chunk of zero frames would keep drain looping forever.
    if (sample_rate < kChunksPerSecond) return 1;
    // The cap takes effect above 48 kHz: at 96 kHz, 240 becomes 120 frames, so a chunk lasts 1.25
    // ms.
    return std::min(sample_rate / kChunksPerSecond, kMaxChunkFrames);
}

AudioChunker::AudioChunker(std::uint32_t sample_rate)
    : sample_rate_(sample_rate), chunk_frames_(frames_per_chunk(sample_rate)) {
    const std::size_t chunk_samples = std::size_t{chunk_frames_} * 2;
    samples_.reserve(8 * chunk_samples);
    previous_.reserve(chunk_samples);
    older_.reserve(chunk_samples);
}

void AudioChunker::drain(std::uint32_t& sequence, const ChunkSink& sink) {
    const std::size_t chunk_samples = std::size_t{chunk_frames_} * 2;
    std::size_t offset = 0;
    // Counts samples, not frames. At 48 kHz a chunk is 240 samples, so 600 waiting samples yield
    // two chunks and leave 120 for the next call.
    while (samples_.size() - offset >= chunk_samples) {
        const std::span<const std::int16_t> current(samples_.data() + offset, chunk_samples);
        sink(sequence, sample_rate_, current, older_);
        ++sequence;
        // Chunk k − 1 becomes the redundancy of the next datagram; chunk k takes the other buffer.
        older_.swap(previous_);
        // A copy is needed because current points into samples_, whose front is erased below.
        previous_.assign(current.begin(), current.end());
        offset += chunk_samples;
    }
    // Erasing once after the loop moves the remainder a single time and keeps the spans valid
    // while the sink runs.
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void run_audio_loop(Endpoint& endpoint, const std::atomic<bool>& audio_enabled, LoopbackCapture& capture,
                    const AudioTiming& timing) {
    std::uint32_t sequence = 0;
    // The retry line is written once per distinct error, not at every retry; a capture that
    // ended normally starts the count afresh.
    std::string last_error;
    while (!endpoint.stop.load()) {
        if (!audio_enabled.load() || !endpoint.connected()) {
            std::this_thread::sleep_for(timing.idle_poll);
            continue;
        }
        const auto ended = capture_while_wanted(endpoint, audio_enabled, capture, timing, sequence);
        if (!ended) {
            if (ended.error().message != last_error) {
                last_error = ended.error().message;
                log_line(format("audio: {}, retrying", last_error));
            }
            pause_unless_stopped(endpoint.stop, timing.retry_pause, timing.idle_poll);
            continue;
        }
        last_error.clear();
        if (*ended == CaptureEnd::Unsupported) {
            log_line("audio: unsupported output format, sound disabled");
            pause_unless_stopped(endpoint.stop, timing.unsupported_pause, timing.idle_poll);
        }
    }
}

Result<std::thread> start_audio_thread(std::shared_ptr<Endpoint> endpoint,
                                       std::shared_ptr<std::atomic<bool>> audio_enabled) {
    try {
        return std::thread([endpoint = std::move(endpoint), audio_enabled = std::move(audio_enabled)] {
            set_current_thread_name("audio");
            // The capture's COM objects live and die on this thread (Core Audio on Windows).
            const ThreadApartment apartment(ApartmentKind::MultiThreaded);
            if (const Status& joined = apartment.status(); !joined) log_line("audio: " + joined.error().message);
            const auto capture = create_loopback_capture();
            run_audio_loop(*endpoint, *audio_enabled, *capture);
        });
    } catch (const std::system_error& error) {
        return make_error(format("cannot start the thread audio: {}", error.what()));
    }
}

Result<std::string> run_audio_probe(LoopbackCapture& capture, Duration length, Duration idle_sleep) {
    CaptureSession session(capture);
    auto wave = capture.open();
    if (!wave) return std::move(wave).take_error();
    const auto mix = read_mix_format(*wave);
    if (!mix) return make_error("unsupported output format");
    if (auto started = capture.start(); !started) return std::move(started).take_error();

    std::vector<std::int16_t> samples;
    std::uint64_t frames = 0;
    int peak = 0;
    const PacketHandler take = [&](const CapturePacket& packet) {
        samples.clear();
        convert_to_stereo16(*mix, packet.data, packet.frames, packet.silent, samples);
        frames += packet.frames;
        for (const std::int16_t sample : samples) peak = std::max(peak, std::abs(int{sample}));
    };
    const Instant until = now() + length;
    while (now() < until) {
        auto packets = capture.read_packets(take);
        if (!packets) return std::move(packets).take_error();
        if (*packets == 0) std::this_thread::sleep_for(idle_sleep);
    }
    return format("{} Hz, {} ch, {}: {} frames captured, peak {}/32767", mix->sample_rate, mix->channels,
                  sample_format_name(mix->format), frames, peak);
}

Result<std::string> run_audio_probe() {
    const auto capture = create_loopback_capture();
    return run_audio_probe(*capture);
}

}  // namespace veilcast
