#include "core/format.hpp"

#include <cmath>
#include <cstdio>

namespace veilcast::format_detail {

namespace {

// Right-aligns body by padding on its left; a longer body is never cut. Width counts bytes, so
// accented UTF-8 text gets fewer fill characters than its visible length suggests.
void pad_to_width(std::string& out, std::string_view body, const Spec& spec) {
    const auto length = static_cast<int>(body.size());
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005", not "00-5".
    if (spec.fill == '0' && length < spec.width && !body.empty() && body[0] == '-') {
        out += '-';
        out.append(static_cast<std::size_t>(spec.width - length), '0');
        out.append(body.substr(1));
        return;
    }
    if (length < spec.width) out.append(static_cast<std::size_t>(spec.width - length), spec.fill);
    out.append(body);
}

Spec parse_spec(std::string_view text) {
    Spec spec;
    std::size_t i = 0;
    // Only the first '0' selects the fill; later ones are width digits. "08.3" gives fill '0',
    // width 8 and precision 3.
    if (i < text.size() && text[i] == '0') {
        spec.fill = '0';
        ++i;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        spec.width = spec.width * 10 + (text[i] - '0');
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        // Replaces the -1 of "not given", so a lone "." means zero decimals.
        spec.precision = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            spec.precision = spec.precision * 10 + (text[i] - '0');
            ++i;
        }
    }
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X' || text[i] == 'o')) spec.type = text[i];
    return spec;
}

}  // namespace

void append_unsigned(std::string& out, unsigned long long value, const Spec& spec) {
    char buffer[32];
    const char* pattern = spec.type == 'x' ? "%llx" : spec.type == 'X' ? "%llX" : spec.type == 'o' ? "%llo" : "%llu";
    const int length = std::snprintf(buffer, sizeof buffer, pattern, value);
    pad_to_width(out, std::string_view(buffer, static_cast<std::size_t>(length)), spec);
}

void append_signed(std::string& out, long long value, const Spec& spec) {
    // Hexadecimal and octal show the two's complement bits at 64 bits: -1 with 'x' gives sixteen
    // f's, even if the argument was a narrower int.
    if (spec.type != 0) {
        append_unsigned(out, static_cast<unsigned long long>(value), spec);
        return;
    }
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%lld", value);
    pad_to_width(out, std::string_view(buffer, static_cast<std::size_t>(length)), spec);
}

void append_double(std::string& out, double value, const Spec& spec) {
    char buffer[64];
    int length = 0;
    // Gives NaN one spelling, where printf's own varies with the platform and the sign bit.
    if (std::isnan(value)) {
        length = std::snprintf(buffer, sizeof buffer, "NaN");
    } else if (spec.precision >= 0) {
        length = std::snprintf(buffer, sizeof buffer, "%.*f", spec.precision, value);
    } else {
        // Six significant digits at most: 1234567.0 becomes "1.23457e+06".
        length = std::snprintf(buffer, sizeof buffer, "%g", value);
    }
    pad_to_width(out, std::string_view(buffer, static_cast<std::size_t>(length)), spec);
}

void append_text(std::string& out, std::string_view value, const Spec& spec) {
    Spec text_spec = spec;
    // Text is padded with spaces even when the field asks for zeros.
    text_spec.fill = ' ';
    pad_to_width(out, value, text_spec);
}

std::string vformat(std::string_view pattern, const Arg* args, std::size_t count) {
    std::string out;
    out.reserve(pattern.size() + 16 * count);
    std::size_t next_arg = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // Doubled braces must be tested before a single '{', which would otherwise open a field.
        // "{{{}}}" with 5 gives "{5}".
        if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
            out += '{';
            ++i;
        } else if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            out += '}';
            ++i;
        } else if (c == '{') {
            const std::size_t close = pattern.find('}', i);
            if (close == std::string_view::npos) {
                // An unclosed field is copied as it stands and ends the scan.
                out.append(pattern.substr(i));
                break;
            }
            std::string_view field = pattern.substr(i + 1, close - i - 1);
            if (!field.empty() && field[0] == ':') field.remove_prefix(1);
            // A field without an argument left produces nothing; surplus arguments are ignored.
            if (next_arg < count) {
                args[next_arg].append(out, args[next_arg].value, parse_spec(field));
                ++next_arg;
            }
            i = close;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace veilcast::format_detail
