/*
 * Compares a picture with the size an encoder was opened for and returns the first mismatch as an
 * error, testing for null first because the later tests read through the pointer.
 */
#include "encoder/picture_check.hpp"

#include "core/format.hpp"

namespace veilcast {

Status check_yuv420p_picture(const Picture* picture, std::uint32_t width, std::uint32_t height) {
    if (!picture) return make_error("no picture to encode");
    if (picture->format != PixelFormat::Yuv420p) return make_error("the picture is not YUV420P");
    if (picture->width != width || picture->height != height) {
        return make_error(format("the picture is {}x{}, the encoder was opened for {}x{}", picture->width,
                                 picture->height, width, height));
    }
    // Rounds up for odd widths: 5 luma pixels need 3 chroma bytes.
    const int chroma_width = static_cast<int>((width + 1) / 2);
    // The casts to int make these comparisons signed, so a negative stride is refused instead of
    // passing as a huge value.
    if (!picture->planes[0] || !picture->planes[1] || !picture->planes[2] ||
        picture->strides[0] < static_cast<int>(width) || picture->strides[1] < chroma_width ||
        picture->strides[2] < chroma_width) {
        return make_error("the picture has no planes of its size");
    }
    return {};
}

}  // namespace veilcast
