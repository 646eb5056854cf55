// The pointer-shape conversion: a 24-byte shape description (type, width, height, pitch, hot
// spot) then the shape's bytes. An image it gives has the sizes it claims, and the headset's
// image, hot spot and clipping stay inside it.
#include "fuzz_input.hpp"
#include "video/cursor.hpp"

using namespace veilcast;
using fuzz::FuzzInput;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    PointerShapeInfo info;
    info.type = in.u32();
    info.width = in.u32();
    info.height = in.u32();
    info.pitch = in.u32();
    info.hot_x = static_cast<std::int32_t>(in.u32());
    info.hot_y = static_cast<std::int32_t>(in.u32());
    const ByteView shape = in.rest();
    const auto image = convert_pointer_shape(shape, info);
    if (!image) return 0;
    require(image->width >= 1 && image->width <= kMaxPointerSize);
    require(image->height >= 1 && image->height <= kMaxPointerSize);
    const std::size_t pixels = std::size_t{image->width} * image->height;
    require(image->pixels.size() == pixels * 4 && image->invert.size() == pixels);
    require(headset_pointer_image(*image).size() == pixels * 4);
    const PointerHotSpot hot = headset_hot_spot(info, *image);
    require(hot.x < image->width && hot.y < image->height);
    // Clipped at the picture's edges: what is drawn lies inside both.
    const auto x = static_cast<std::int32_t>(static_cast<std::int16_t>(info.hot_x));
    const auto y = static_cast<std::int32_t>(static_cast<std::int16_t>(info.hot_y));
    if (const auto clip = clip_pointer(x, y, image->width, image->height, 1920, 1080)) {
        require(clip->width >= 1 && clip->height >= 1);
        require(clip->picture_x + clip->width <= 1920 && clip->picture_y + clip->height <= 1080);
        require(clip->image_x + clip->width <= image->width && clip->image_y + clip->height <= image->height);
    }
    return 0;
}
