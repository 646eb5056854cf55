// The encoder interface the session loop drives, and the choice of encoder and codec: every
// candidate the platform offers is tried in order for each codec, an opening counts only after a
// probe key frame, and the failures are collected into one message.
// Platform candidates: NVENC, Media Foundation, AMF (Windows); FFmpeg VAAPI, NVENC, software (Linux).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "encoder/codec.hpp"
#include "encoder/frame_target.hpp"

namespace veilcast {

struct EncoderConfig {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t preset = 1;
};

// One coded picture: a view into the encoder's own output buffer, valid until the next call on
// the same encoder.
struct EncodedFrame {
    ByteView data;
    bool keyframe = false;
};

class Encoder {
public:
    virtual ~Encoder() = default;
    virtual std::string name() const = 0;
    virtual Codec codec() const = 0;
    // Encodes the current content of the frame target bound at opening (the encoder keeps that
    // target, and so its surface, until it is destroyed); with `keyframe` a key frame with the
    // codec's parameter sets in front.
    virtual Result<EncodedFrame> encode(bool keyframe) = 0;
    virtual Status set_bitrate(std::uint32_t kbps) = 0;
};

// One way of opening an encoder, as the platform offers it.
struct EncoderCandidate {
    std::string name;  // the --encoder value that selects it (compared ignoring ASCII case)
    // Whether it is tried for `codec` when no override was given; `codec_was_auto` tells
    // whether the codec came from the automatic order.
    std::function<bool(Codec codec, bool codec_was_auto)> in_default_search;
    // The failure text appended for this attempt, e.g. "nvenc Av1: <error>".
    std::function<std::string(Codec codec, const std::string& error)> failure_text;
    // What it reads; the capture prepares a target of this format for `open`.
    FrameFormat reads;
    std::function<Result<std::unique_ptr<Encoder>>(Codec codec, const FrameTarget& target)> open;
    // A software encoder (x264 and the like) rather than one of the GPU's.
    bool software = false;
};

// An encoder encodes pictures of its target's size: a configuration of another size is refused
// with "the frame target is {}x{}, not the configured {}x{}".
Status check_target_size(const FrameTarget& target, const EncoderConfig& config);

// Makes the capture's picture available in a format (see DesktopCapture::frame_target).
using FrameTargetSource = std::function<Result<FrameTarget>(FrameFormat format)>;

// Auto tries Av1, Hevc, H264 in this order. A target that cannot be prepared counts as that
// candidate's failure. Fails with "no usable hardware encoder ({})", the failure texts joined
// with "; " ("no usable encoder ({})" when a software encoder was among the candidates).
Result<std::unique_ptr<Encoder>> open_encoder(std::span<const EncoderCandidate> candidates,
                                              const FrameTargetSource& targets,
                                              const std::optional<std::string>& encoder_override,
                                              CodecChoice codec_choice);

// The session's log line when a codec chosen in the settings cannot be opened and the automatic
// order is tried instead: "{} unavailable on this GPU ({}), using Auto" (display name, error).
std::string encoder_fallback_log_line(Codec codec, const std::string& error);

// The platform's candidates for the adapter with this PCI vendor id, in the order they are tried.
std::vector<EncoderCandidate> platform_encoder_candidates(std::uint32_t vendor_id, const EncoderConfig& config);

}  // namespace veilcast
