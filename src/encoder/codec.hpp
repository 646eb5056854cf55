// The video codecs the headset decodes. The values are the wire values; a codec choice adds 0
// for "auto" (AV1, else HEVC, else H.264).
#pragma once

#include <cstdint>
#include <string_view>

namespace veilcast {

enum class Codec : std::uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };

// "H264", "Hevc", "Av1": the names used in error texts.
std::string_view codec_enumerator_name(Codec codec);
// "H.264", "HEVC", "AV1": the names shown to the user.
std::string_view codec_display_name(Codec codec);

}  // namespace veilcast
