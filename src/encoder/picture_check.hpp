// The test a software encoder makes of the picture it reads, before each picture: a picture
// in memory, YUV 4:2:0, of the size the encoder was opened for, with planes at least that wide.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "encoder/frame_target.hpp"

namespace veilcast {

Status check_yuv420p_picture(const Picture* picture, std::uint32_t width, std::uint32_t height);

}  // namespace veilcast
