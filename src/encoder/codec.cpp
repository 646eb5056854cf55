/*
 * Maps codecs and codec choices to their names and back. Unknown input never fails loudly: choices
 * fall back to Auto, while parse_codec_name answers nothing so that its caller can tell.
 */
#include "encoder/codec.hpp"

#include "core/strings.hpp"

namespace veilcast {

std::string_view codec_enumerator_name(Codec codec) {
    switch (codec) {
        case Codec::H264: return "H264";
        case Codec::Hevc: return "Hevc";
        case Codec::Av1: return "Av1";
    }
    // Reached only by a value outside the enumeration, such as a bad cast.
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

std::optional<Codec> chosen_codec(CodecChoice choice) {
    switch (choice) {
        case CodecChoice::H264: return Codec::H264;
        case CodecChoice::Hevc: return Codec::Hevc;
        case CodecChoice::Av1: return Codec::Av1;
        case CodecChoice::Auto: break;
    }
    return std::nullopt;
}

std::string_view codec_choice_word(CodecChoice choice) {
    switch (choice) {
        case CodecChoice::H264: return "h264";
        case CodecChoice::Hevc: return "hevc";
        case CodecChoice::Av1: return "av1";
        case CodecChoice::Auto: break;
    }
    return "auto";
}

// Undoes codec_choice_word; "auto" needs no test of its own, as it ends in the fallback.
CodecChoice parse_codec_choice_word(std::string_view word) {
    if (word == "h264") return CodecChoice::H264;
    if (word == "hevc") return CodecChoice::Hevc;
    if (word == "av1") return CodecChoice::Av1;
    return CodecChoice::Auto;
}

// Relies on the choices running from 0 without gaps and on Av1 being the last: 3 gives Av1, 4
// gives Auto.
CodecChoice codec_choice_from_index(unsigned index) {
    return index <= static_cast<unsigned>(CodecChoice::Av1) ? static_cast<CodecChoice>(index) : CodecChoice::Auto;
}

std::optional<Codec> parse_codec_name(std::string_view name) {
    // "H265" becomes "h265" and gives Hevc.
    const std::string lower = ascii_lower(name);
    if (lower == "h264" || lower == "avc") return Codec::H264;
    if (lower == "hevc" || lower == "h265") return Codec::Hevc;
    if (lower == "av1") return Codec::Av1;
    return std::nullopt;
}

}  // namespace veilcast
