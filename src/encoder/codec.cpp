#include "encoder/codec.hpp"

namespace veilcast {

std::string_view codec_enumerator_name(Codec codec) {
    switch (codec) {
        case Codec::H264: return "H264";
        case Codec::Hevc: return "Hevc";
        case Codec::Av1: return "Av1";
    }
    return "?";
}

std::string_view codec_display_name(Codec codec) {
    switch (codec) {
        case Codec::H264: return "H.264";
        case Codec::Hevc: return "HEVC";
        case Codec::Av1: return "AV1";
    }
    return "?";
}

}  // namespace veilcast
