// B G R X desktop pixels to a YUV 4:2:0 picture (BT.709, limited range) without a general
// scaler, for the two sizes a desktop stream mostly has: the desktop's own size, and exactly half
// of it both ways (a 4K desktop on a 1080p stream), where each picture pixel is the average of a
// 2 × 2 block. Averaging and conversion happen in one pass over the desktop rows, and any band of
// picture rows can be converted on its own (the threads split a picture into bands; a small
// change converts only the rows it touched). Picture width and height must be even.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/frame_target.hpp"

namespace veilcast {

struct BgrxImage {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
};

// 1: same size; 2: the picture is half the image both ways.
enum class BoxFactor : std::uint8_t { One = 1, Two = 2 };

// The factor that converts `image_width` × `image_height` to the picture size, if there is one.
bool box_factor_for(std::uint32_t image_width, std::uint32_t image_height, std::uint32_t picture_width,
                    std::uint32_t picture_height, BoxFactor* factor);

// The instructions the conversion uses: the best the CPU has (AVX2, chosen at run time), or
// SSE2 alone. Both give the same bytes.
enum class ConversionPath : std::uint8_t { Best, Sse2 };
bool conversion_has_avx2();

// Converts picture rows [first_row, end_row) and columns [first_column, end_column), all even
// (end values may equal the picture's size), from the matching desktop pixels.
void convert_box(const BgrxImage& image, BoxFactor factor, const Picture& picture, std::uint32_t first_row,
                 std::uint32_t end_row, std::uint32_t first_column, std::uint32_t end_column,
                 ConversionPath path = ConversionPath::Best);

}  // namespace veilcast
