// One line of standard input through the Win32 handle: the C runtime's stdin does not follow
// SetStdHandle, and attach_parent_console installs the console's input after start-up.
// A console is read as UTF-16 (so accents survive any code page), a file or pipe as bytes.
#include <windows.h>

#include "net/console_prompt.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

namespace {

constexpr std::size_t kMaxKept = 256;  // an answer is a word; the rest of a long line is read and dropped

template <class Char, class ReadOne>
std::optional<std::basic_string<Char>> read_line_with(ReadOne read_one) {
    std::basic_string<Char> line;
    bool any = false;
    for (;;) {
        Char c{};
        if (!read_one(c)) {
            if (!any) return std::nullopt;
            break;
        }
        any = true;
        if (c == Char('\n')) break;
        if (line.size() < kMaxKept) line.push_back(c);
    }
    if (!line.empty() && line.back() == Char('\r')) line.pop_back();
    return line;
}

}  // namespace

std::optional<std::string> read_stdin_line() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) {
        const auto wide = read_line_with<wchar_t>([&](wchar_t& c) {
            DWORD read = 0;
            return ReadConsoleW(input, &c, 1, &read, nullptr) && read == 1;
        });
        if (!wide) return std::nullopt;
        return narrow(*wide);
    }
    return read_line_with<char>([&](char& c) {
        DWORD read = 0;
        return ReadFile(input, &c, 1, &read, nullptr) && read == 1;
    });
}

}  // namespace veilcast
