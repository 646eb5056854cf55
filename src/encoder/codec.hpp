// The video codecs the headset decodes, and the user's codec choice. The values are the wire
// and stored values; a codec choice adds 0 for "auto" (AV1, else HEVC, else H.264).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veilcast {

enum class Codec : std::uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };

// "H264", "Hevc", "Av1": the names used in error texts.
std::string_view codec_enumerator_name(Codec codec);
// "H.264", "HEVC", "AV1": the names shown to the user.
std::string_view codec_display_name(Codec codec);

enum class CodecChoice : std::uint8_t { Auto = 0, H264 = 1, Hevc = 2, Av1 = 3 };

constexpr CodecChoice codec_choice_of(Codec codec) { return static_cast<CodecChoice>(codec); }
// The fixed codec of a choice; nothing for Auto.
std::optional<Codec> chosen_codec(CodecChoice choice);

// The settings word: "auto", "h264", "hevc", "av1".
std::string_view codec_choice_word(CodecChoice choice);
// The settings value: one of those four words exactly (case-sensitive); anything else is Auto.
CodecChoice parse_codec_choice_word(std::string_view word);
// The tray's item number 0..3 (Auto, H.264, HEVC, AV1); anything else is Auto.
CodecChoice codec_choice_from_index(unsigned index);

// The --codec name, compared after ASCII lower-casing: "h264" or "avc", "hevc" or "h265",
// "av1". Nothing for any other name ("auto" included).
std::optional<Codec> parse_codec_name(std::string_view name);

}  // namespace veilcast
