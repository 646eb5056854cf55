// Loopback audio: what the default playback device plays, converted to 16-bit stereo at the
// device's own rate with a fixed speaker down-mix, cut into 2.5 ms chunks and sent to the
// connected headset as AUDIO datagrams, each carrying chunk k − 2 as redundancy. The platform
// supplies a LoopbackCapture (Core Audio on Windows, PulseAudio elsewhere); everything else is
// portable. The same capture and conversion serve the --audio-probe test mode.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "net/endpoint.hpp"

namespace veilcast {

// ---- Mix format ----------------------------------------------------------------------------

enum class SampleFormat : std::uint8_t { F32, I16, I32 };

// "F32", "I16", "I32" (log and probe lines).
std::string_view sample_format_name(SampleFormat format);

// A GUID as its four fields (the byte order of the Windows GUID structure is not involved).
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

inline constexpr std::uint16_t kWaveFormatPcm = 0x0001;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
inline constexpr Guid kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeIeeeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Speaker bits of a channel mask (the values of the Windows SPEAKER_* flags).
inline constexpr std::uint32_t kSpeakerFrontLeft = 0x1;
inline constexpr std::uint32_t kSpeakerFrontRight = 0x2;
inline constexpr std::uint32_t kSpeakerFrontCenter = 0x4;
inline constexpr std::uint32_t kSpeakerLowFrequency = 0x8;
inline constexpr std::uint32_t kSpeakerBackLeft = 0x10;
inline constexpr std::uint32_t kSpeakerBackRight = 0x20;
inline constexpr std::uint32_t kSpeakerFrontLeftOfCenter = 0x40;
inline constexpr std::uint32_t kSpeakerFrontRightOfCenter = 0x80;
inline constexpr std::uint32_t kSpeakerBackCenter = 0x100;
inline constexpr std::uint32_t kSpeakerSideLeft = 0x200;
inline constexpr std::uint32_t kSpeakerSideRight = 0x400;
inline constexpr std::uint32_t kSpeakerTopCenter = 0x800;  // first bit without a down-mix row

// The fields of a device's WAVEFORMATEX / WAVEFORMATEXTENSIBLE that the capture reads.
struct WaveFormat {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t block_align = 0;  // bytes per frame
    std::uint16_t bits_per_sample = 0;
    // Meaningful with kWaveFormatExtensible only.
    std::uint32_t channel_mask = 0;
    Guid sub_format{};
};

// Reads a WAVEFORMATEX image (18 bytes, then cbSize bytes). Nothing when the bytes are shorter
// than the structure says, or an extensible tag comes without its 22 bytes of extension.
std::optional<WaveFormat> parse_wave_format(ByteView bytes);

struct StereoGain {
    float left = 0.0f;
    float right = 0.0f;
    bool operator==(const StereoGain&) const = default;
};

// What the capture takes from the mix format.
struct MixInfo {
    std::vector<StereoGain> gains;  // one per input channel: the down-mix matrix
    std::uint16_t channels = 0;     // at least 1
    std::uint32_t sample_rate = 0;  // frames per second
    SampleFormat format = SampleFormat::F32;
    std::size_t bytes_per_frame() const;
};

// The sample type, the down-mix gains (mask rows in bit order for extensible formats of more
// than two channels; otherwise mono to both sides, or the first two channels to left and right)
// normalised so that neither side sums above 1.0. Nothing for a format it cannot read.
std::optional<MixInfo> read_mix_format(const WaveFormat& format);

// ---- Conversion ----------------------------------------------------------------------------

// Appends frames × 2 samples (left, right) to `out`. An absent buffer (null data) or the silent
// flag give zeros; so do frames that `buffer` is too short to hold. Each side is the gain-
// weighted sum of the channels, clamped to [−1, 1], scaled by 32767 and rounded half away from
// zero; a NaN sum becomes 0.
void convert_to_stereo16(const MixInfo& mix, ByteView buffer, std::uint32_t frames, bool silent,
                         std::vector<std::int16_t>& out);

// ---- Chunks --------------------------------------------------------------------------------

inline constexpr std::uint32_t kMaxChunkFrames = 120;
inline constexpr std::uint32_t kChunksPerSecond = 400;  // 2.5 ms each

// 1 below 400 Hz, else min(sample_rate / 400, 120): 120 frames at 48 kHz, 110 at 44.1 kHz.
std::uint32_t frames_per_chunk(std::uint32_t sample_rate);

// Receives each whole chunk with its sequence number and its redundant chunk (empty for the
// first two chunks of a capture).
using ChunkSink = std::function<void(std::uint32_t sequence, std::uint32_t sample_rate,
                                     std::span<const std::int16_t> current, std::span<const std::int16_t> redundant)>;

// One capture's chunking: the sample list that the converter appends to, and the two chunk
// buffers of the redundancy. The sequence number belongs to the caller (it outlives captures).
class AudioChunker {
public:
    explicit AudioChunker(std::uint32_t sample_rate);

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t chunk_frames() const { return chunk_frames_; }
    std::vector<std::int16_t>& samples() { return samples_; }

    // Hands every whole chunk of the sample list to `sink`, oldest first, with chunk k − 2 as its
    // redundancy; increments `sequence` once per chunk; keeps the incomplete rest.
    void drain(std::uint32_t& sequence, const ChunkSink& sink);

private:
    std::uint32_t sample_rate_;
    std::uint32_t chunk_frames_;
    std::vector<std::int16_t> samples_;
    std::vector<std::int16_t> previous_;  // chunk k − 1
    std::vector<std::int16_t> older_;     // chunk k − 2
};

// ---- Capture -------------------------------------------------------------------------------

// One packet of the device: `frames` frames in the mix format. Null data means no data (zeros).
struct CapturePacket {
    ByteView data;
    std::uint32_t frames = 0;
    bool silent = false;
};
using PacketHandler = std::function<void(const CapturePacket&)>;

// Loopback capture of the default playback device. Used by one thread at a time; open, start,
// reads, close, and again.
class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    // Opens the default output device: its mix format.
    virtual Result<WaveFormat> open() = 0;
    // Starts the loopback stream in that format.
    virtual Status start() = 0;
    // Hands every packet waiting now to `handler`, returns how many there were (0: none yet).
    virtual Result<std::size_t> read_packets(const PacketHandler& handler) = 0;
    // Stops (a failure is ignored) and releases everything; harmless when nothing is open.
    virtual void close() = 0;
};

// The platform's capture (Core Audio loopback, or the default PulseAudio sink's monitor).
std::unique_ptr<LoopbackCapture> create_loopback_capture();

// ---- The audio thread ----------------------------------------------------------------------

struct AudioTiming {
    Duration idle_poll = std::chrono::milliseconds(100);  // no headset or sound off
    Duration packet_poll = std::chrono::milliseconds(2);  // device without data
    Duration unsupported_pause = std::chrono::seconds(5);
    Duration retry_pause = std::chrono::seconds(1);
};

// The "audio" thread's body. Idle while no headset is connected or `audio_enabled` is off;
// otherwise opens the capture and sends chunks until that changes. An unsupported format logs
// "audio: unsupported output format, sound disabled" and waits 5 s; a capture error logs
// "audio: {error}, retrying" and waits 1 s. Returns within about 100 ms of the stop flag.
// The sequence number starts at 0 here and is never reset.
void run_audio_loop(Endpoint& endpoint, const std::atomic<bool>& audio_enabled, LoopbackCapture& capture,
                    const AudioTiming& timing = {});

// Starts the thread named "audio" running run_audio_loop with the platform's capture; the
// system's error when it cannot.
Result<std::thread> start_audio_thread(std::shared_ptr<Endpoint> endpoint,
                                       std::shared_ptr<std::atomic<bool>> audio_enabled);

// ---- Probe ---------------------------------------------------------------------------------

// --audio-probe: the same opening and conversion for `length` (sleeping 5 ms while no packet
// waits), then "{rate} Hz, {channels} ch, {format}: {frames} frames captured, peak {peak}/32767".
// An unreadable format is the error "unsupported output format".
Result<std::string> run_audio_probe(LoopbackCapture& capture, Duration length = std::chrono::seconds(2),
                                    Duration idle_sleep = std::chrono::milliseconds(5));
// The same with the platform's capture.
Result<std::string> run_audio_probe();

}  // namespace veilcast
