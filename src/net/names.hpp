// Names on the wire and in the paired-headset file: at most 32 bytes written, cut at a
// character boundary; read back lossily, without control characters, at most 32 characters,
// trimmed, "Casque" when nothing is left.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace veilcast {

inline constexpr std::size_t kMaxNameBytes = 32;
inline constexpr std::size_t kMaxNameCharacters = 32;
inline constexpr std::string_view kDefaultHeadsetName = "Casque";

// The first at most 32 bytes of `name`, cut back to the start of a character.
std::string_view wire_name(std::string_view name);
// The first at most `max_bytes` bytes of UTF-8 `text`, cut back to the start of a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Decodes received or stored name bytes by the reader's rules.
std::string clean_name(ByteView raw);
// Received text bytes decoded lossily, without control characters and trimmed.
std::string clean_text(ByteView raw);

}  // namespace veilcast
