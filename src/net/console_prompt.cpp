/*
 * Asks on the console whether a pairing may go ahead and passes the typed answer to the pairing's
 * decision cell. The prompt prints the question, puts its cell in the shared state and starts a
 * detached reader thread unless one is already blocked on input. That thread reads one line, takes
 * whichever cell is waiting by then and settles it.
 */
#include "net/console_prompt.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/console.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "net/pairing.hpp"

namespace veilcast {

namespace {

// Who gets the next line: the latest question's cell, and whether a reader is waiting already.
struct ConsoleAnswers {
    std::mutex mutex;
    std::shared_ptr<PairingDecision> waiting;
    bool reading = false;
};

void read_answer(const std::shared_ptr<ConsoleAnswers>& answers, const LineReader& read_line) {
    // Blocks without the lock, so a newer question can replace the waiting cell meanwhile.
    const auto line = read_line();
    std::shared_ptr<PairingDecision> decision;
    {
        // Taking the cell and clearing the flag under one lock leaves no gap: a later question
        // sees no reader and starts its own.
        std::lock_guard<std::mutex> lock(answers->mutex);
        decision = std::move(answers->waiting);
        answers->reading = false;
    }
    if (!decision) return;
    // End of input gives no line and so refuses.
    decision->set(line && console_answer_accepts(*line) ? PairingAnswer::Accepted : PairingAnswer::Refused);
}

}  // namespace

bool console_answer_accepts(std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    const std::string answer = ascii_lower(trim_unicode(line));
    return answer == "y" || answer == "yes" || answer == "o" || answer == "oui";
}

std::string console_question_text(Lang lang, std::string_view name, std::uint32_t code) {
    // 123456 is passed as 123 and 456; 1007 as 1 and 7, so any zero padding must come from the
    // text's placeholders.
    return format(text(Text::PairingQuestion, lang), name, code / 1000, code % 1000);
}

PairingPrompt make_console_prompt(LineReader read_line, TextWriter write) {
    auto answers = std::make_shared<ConsoleAnswers>();
    return [answers, read_line = std::move(read_line), write = std::move(write)](
               const std::string& name, std::shared_ptr<PairingDecision> decision, std::uint32_t code) {
        write(console_question_text(process_lang(), name, code));
        std::lock_guard<std::mutex> lock(answers->mutex);
        answers->waiting = std::move(decision);
        if (answers->reading) return;
        try {
            // The lock is still held here, so even a reader that returns at once cannot clear the
            // flag before the next line sets it.
            std::thread(read_answer, answers, read_line).detach();
            answers->reading = true;
        } catch (const std::system_error&) {
            // No thread, no way to answer: the question counts as refused.
            answers->waiting->set(PairingAnswer::Refused);
            answers->waiting.reset();
        }
    };
}

PairingPrompt console_pairing_prompt() {
    // Standard input is one stream: every console prompt of the process shares its reader.
    static const PairingPrompt prompt = make_console_prompt(read_stdin_line, write_stdout);
    return prompt;
}

}  // namespace veilcast
