// The AVX2 half of the B G R X to YUV 4:2:0 conversion (platform/linux/bgrx_to_yuv420): eight
// picture pixels at a time, each 128-bit half doing exactly what the SSE2 code does with four,
// so both give the same bytes. Built with AVX2 enabled for this file alone and called only when
// the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veilcast {

// Fixed-point weights of B, G, R for Y, U and V (as the SSE2 code uses them).
struct ConversionWeights {
    std::int16_t yb, yg, yr, ub, ug, ur, vb, vg, vr;
};

// Converts picture columns [x, end) of a picture row pair as far as whole groups of eight go
// and returns where it stopped. `factor` is 1 or 2.
std::uint32_t convert_pair_avx2(int factor, const std::uint8_t* top, const std::uint8_t* bottom, std::size_t stride,
                                std::uint8_t* luma_top, std::uint8_t* luma_bottom, std::uint8_t* u, std::uint8_t* v,
                                std::uint32_t x, std::uint32_t end, const ConversionWeights& w);

}  // namespace veilcast
