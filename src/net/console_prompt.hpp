// The console's way of asking the user to compare a pairing code: the question printed on
// standard output, the answer rule, and the prompt that reads the answer on a thread of its own.
// One reader at a time: a line typed goes to the latest question asked, so a question left
// unanswered (its pairing expired) never swallows the answer to the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "net/pairing_prompt.hpp"

namespace veilcast {

// "y", "yes", "o" or "oui" once trimmed and lower-cased (ASCII); anything else refuses.
bool console_answer_accepts(std::string_view line);

// The question, with the code as two groups of three digits.
std::string console_question_text(Lang lang, std::string_view name, std::uint32_t code);

// Platform: one line of standard input (the handle in place now, which on Windows may have been
// attached after start-up), without its line ending; nothing at the end of input or on an error.
std::optional<std::string> read_stdin_line();

using LineReader = std::function<std::optional<std::string>()>;
using TextWriter = std::function<void(std::string_view)>;

// The console prompt over any line source and output; console_pairing_prompt() uses standard
// input and output. The question is written in process_lang().
PairingPrompt make_console_prompt(LineReader read_line, TextWriter write);

}  // namespace veilcast
