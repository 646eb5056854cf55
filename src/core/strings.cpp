/*
 * Validates, converts and trims text without any locale or shared state. decode_at is the one
 * strict UTF-8 decoder, and its callers differ in how they take a malformed sequence:
 * is_valid_utf8 and utf8_to_utf16 give up, while next_code_point steps over one byte and goes on,
 * which lets trim_unicode always finish. The way back from UTF-16 runs through convert_utf16,
 * which hands append_utf8 one code point at a time.
 */
#include "core/strings.hpp"

namespace veilcast {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the sequence starting with `lead`, 0 when it cannot start one.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms of
    // ASCII, so all of them fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes a well-formed sequence or answers nothing (overlong forms, surrogates and values
// above U+10FFFF are refused).
std::optional<char32_t> decode_at(std::string_view text, std::size_t pos, int& length) {
    // Needs pos below text.size(), since the lead byte is read before the length check.
    const auto lead = static_cast<unsigned char>(text[pos]);
    length = sequence_length(lead);
    if (length == 0 || pos + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
    if (length == 1) return lead;
    // Keeps the lead's payload bits. For E2 82 AC the length is 3 and the mask 0x0F, giving 2; the
    // two rounds below make it 0x82, then 0x20AC.
    char32_t value = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + static_cast<std::size_t>(i)]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (c & 0x3F);
    }
    // The smallest value that needs each length, indexed by length: E0 80 80 decodes to 0, below
    // 0x800, and is refused as overlong.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        int length = 0;
        if (!decode_at(text, pos, length)) return false;
        pos += static_cast<std::size_t>(length);
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    int length = 0;
    const auto value = decode_at(text, pos, length);
    if (!value) {
        // length may already be 2 to 4 here, but skipping that far could swallow a good character
        // after a cut sequence.
        ++pos;
        return kReplacement;
    }
    pos += static_cast<std::size_t>(length);
    return *value;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        int length = 0;
        const auto value = decode_at(text, pos, length);
        if (!value) return std::nullopt;
        pos += static_cast<std::size_t>(length);
        if (*value >= 0x10000) {
            // U+1F600 leaves v = 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200
            // give DE00.
            const char32_t v = *value - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(*value);
        }
    }
    return out;
}

namespace {

// UTF-16 to UTF-8; an unpaired surrogate is refused or replaced by U+FFFD.
std::optional<std::string> convert_utf16(std::u16string_view text, bool replace_unpaired) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The bound on i + 1 must come before text[i + 1]; a high surrogate at the very end falls
        // to the unpaired branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (!replace_unpaired) return std::nullopt;
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) { return convert_utf16(text, false); }

// The dereference holds because convert_utf16 answers nothing only when replace_unpaired is false.
std::string utf16_to_utf8_lossy(std::u16string_view text) { return *convert_utf16(text, true); }

bool is_unicode_whitespace(char32_t c) {
    // The White_Space property of the Unicode character database.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(next_code_point(text, next))) break;
        begin = next;
    }
    // UTF-8 is decoded forwards only, so end moves past each non-space character: "a b " sets it
    // to 1, then 3, and the inner space stays. The result views the caller's text.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        if (!is_unicode_whitespace(next_code_point(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace veilcast
