// Reading a BGRA texture back to memory through a staging copy: the snapshot's way to the
// composed picture, and the tests' way to look at what the GPU passes drew.
#pragma once

#include <d3d11.h>

#include "core/error.hpp"
#include "video/snapshot.hpp"

namespace veilcast {

Result<BgraImage> read_texture_bgra(ID3D11Device* device, ID3D11Texture2D* texture);

}  // namespace veilcast
