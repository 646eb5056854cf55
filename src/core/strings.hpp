// Text helpers: UTF-8 validation and UTF-8/UTF-16 conversion (for Win32 calls), trimming of
// Unicode white space, ASCII lower-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veilcast {

bool is_valid_utf8(std::string_view text);

// Invalid sequences (or unpaired surrogates) give nothing: callers decide how to treat them.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// The same with each unpaired surrogate replaced by U+FFFD (names read from fixed arrays).
std::string utf16_to_utf8_lossy(std::u16string_view text);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`; replacement character on
// a malformed sequence (advancing one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);

bool is_unicode_whitespace(char32_t c);
// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace veilcast
