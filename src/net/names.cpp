#include "net/names.hpp"

#include "core/strings.hpp"

namespace veilcast {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

std::string_view wire_name(std::string_view name) { return utf8_prefix(name, kMaxNameBytes); }

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // A character is at most 4 bytes, so at most 3 continuation bytes separate the cut from the
    // start of the character it falls into.
    for (int step = 0; step < 3 && cut > 0 && is_continuation_byte(text[cut]); ++step) --cut;
    return text.substr(0, cut);
}

namespace {

std::string decoded_without_controls(ByteView raw, std::size_t max_characters) {
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    std::string kept;
    kept.reserve(text.size());
    std::size_t characters = 0;
    std::size_t pos = 0;
    while (pos < text.size() && characters < max_characters) {
        const char32_t c = next_code_point(text, pos);  // U+FFFD for each malformed byte
        if (is_control(c)) continue;
        append_utf8(kept, c);
        ++characters;
    }
    return std::string(trim_unicode(kept));
}

}  // namespace

std::string clean_name(ByteView raw) {
    std::string name = decoded_without_controls(raw, kMaxNameCharacters);
    if (name.empty()) return std::string(kDefaultHeadsetName);
    return name;
}

std::string clean_text(ByteView raw) { return decoded_without_controls(raw, raw.size()); }

}  // namespace veilcast
