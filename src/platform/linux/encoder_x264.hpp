// H.264 in software through libx264 itself: ultra-low-latency constant bitrate, P pictures only,
// key frames on request (sharp ones from a freshly opened x264 with a half-second buffer), BT.709
// limited range signalled, bitrate changes applied to the running encoder. It reads the CPU
// compositor's YUV 4:2:0 picture where it lies, and tells x264 which macroblocks the last
// composition left as they were, so that x264 skips them without analysing them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "encoder/encoder.hpp"
#include "encoder/frame_target.hpp"

namespace veilcast {

// Opens x264 for the target's picture (YUV 4:2:0 of the config's size); the caller's
// open_encoder runs the probe's key frame through it. `threads`: x264's slice threads, 0 for
// what the CPUs this process may use call for (x264_threads); benches choose their own.
Result<std::unique_ptr<Encoder>> open_x264_encoder(const FrameTarget& target, const EncoderConfig& config,
                                                   unsigned threads = 0);

// The macroblock hints of one picture: one byte per 16 × 16 macroblock, rows of
// ceil(width / 16), 1 (x264's "constant") where no changed rectangle touches it, 0 elsewhere.
void mark_constant_macroblocks(std::uint32_t width, std::uint32_t height, std::span<const PictureRect> changed,
                               std::vector<std::uint8_t>& flags);

}  // namespace veilcast
