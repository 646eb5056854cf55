// A small subset of std::format for libstdc++ 12, which lacks <format>.
// Supported fields: "{}", "{:N}" (width), "{:0N}" (zero-padded width), "{:.P}" (fixed precision),
// "{:x}", "{:X}", "{:0NX}" and "{:0Nx}" (hexadecimal), "{:04o}" (octal, for file modes),
// combinations of these. "{{" and "}}" are braces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace veilcast {

namespace format_detail {

// The defaults are those of a bare "{}": no padding, no fixed precision, decimal.
struct Spec {
    char fill = ' ';
    int width = 0;
    // Negative means not given, which differs from zero: 2.7 prints as "2.7" with "{}" but as "3"
    // with "{:.0}".
    int precision = -1;
    char type = 0;  // 0, 'x', 'X' or 'o'
};

void append_signed(std::string& out, long long value, const Spec& spec);
void append_unsigned(std::string& out, unsigned long long value, const Spec& spec);
void append_double(std::string& out, double value, const Spec& spec);
void append_text(std::string& out, std::string_view value, const Spec& spec);

template <class T>
void append_value(std::string& out, const T& value, const Spec& spec) {
    using U = std::decay_t<T>;
    // bool and char are integral types too, so they must be caught before the integral branches or
    // they would print as numbers.
    if constexpr (std::is_same_v<U, bool>) {
        append_text(out, value ? "true" : "false", spec);
    } else if constexpr (std::is_same_v<U, char>) {
        append_text(out, std::string_view(&value, 1), spec);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        append_signed(out, static_cast<long long>(value), spec);
    } else if constexpr (std::is_integral_v<U>) {
        append_unsigned(out, static_cast<unsigned long long>(value), spec);
    } else if constexpr (std::is_enum_v<U>) {
        // An enumerator prints as its number, converted to unsigned.
        append_unsigned(out, static_cast<unsigned long long>(value), spec);
    } else if constexpr (std::is_floating_point_v<U>) {
        append_double(out, static_cast<double>(value), spec);
    } else {
        // Takes whatever converts to string_view; a string literal arrives as a char array and is
        // read up to its first NUL.
        append_text(out, std::string_view(value), spec);
    }
}

using Appender = void (*)(std::string&, const void*, const Spec&);

// Restores the type that Arg dropped; T must be the type value really points to.
template <class T>
void append_erased(std::string& out, const void* value, const Spec& spec) {
    append_value(out, *static_cast<const T*>(value), spec);
}

// Borrows the argument, so it must not outlive the format call that built it.
struct Arg {
    const void* value;
    Appender append;
};

std::string vformat(std::string_view pattern, const Arg* args, std::size_t count);

}  // namespace format_detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return format_detail::vformat(pattern, nullptr, 0);
    } else {
        const format_detail::Arg erased[] = {format_detail::Arg{&args, &format_detail::append_erased<Args>}...};
        return format_detail::vformat(pattern, erased, sizeof...(Args));
    }
}

}  // namespace veilcast
