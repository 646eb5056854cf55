/*
 * Checks the pairing question at the console: which typed lines count as yes, how the question and
 * dialog texts show the code, and how a typed line reaches a decision. The prompt under test gets
 * two callbacks, a line source and a text sink; it writes the question and returns, and a reader
 * thread later settles the shared PairingDecision. TypedLines plays the keyboard and counts the
 * reads, so that a test can wait for the reader before it types. PipedStdin exercises the real
 * line reader by swapping the standard input of the whole process, so nothing else may read it
 * meanwhile.
 */
#include "net/console_prompt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/pairing_dialog.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace veilcast {

namespace {

// Letter case and surrounding white space, the carriage return included, do not matter, but what
// remains must be one whole word: "  y  " passes while "yy" and "y y" fail. An empty line refuses,
// in keeping with the [y/N] of the question. The last case puts a byte that is not valid UTF-8
// before the y; it must not be dropped to leave a yes.
TEST(ConsoleAnswer, AcceptsOnlyYesInEitherLanguage) {
    const struct {
        std::string_view line;
        bool accepted;
    } cases[] = {
        {"OUI", true},
        {"  y  ", true},
        {"Yes", true},
        {"o", true},
        {"yes\r", true},
        {"\tOui ", true},
        {"n", false},
        {"", false},
        {"ja", false},
        {"non", false},
        {"yes please", false},
        {"y y", false},
        {"yy", false},
        {"\xff"
         "y",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(console_answer_accepts(c.line), c.accepted) << '"' << c.line << '"';
}

// The code is padded to six digits and then split, so 7042 becomes 007042 and is shown as 007 042.
// The texts are compared whole: a change of wording, spacing or line breaks has to be made here
// too.
TEST(PairingTexts, QuestionAndDialogShowTheCodeInTwoGroups) {
    EXPECT_EQ(console_question_text(Lang::English, "Quest 3", 7042),
              "\n\"Quest 3\" wants to pair. Code in the headset: 007 042\nAre the codes identical? [y/N] ");
    EXPECT_EQ(console_question_text(Lang::French, "Quest 3", 7042),
              "\n« Quest 3 » veut s'appairer. Code dans le casque : 007 042\n"
              "Les codes sont-ils identiques ? [o/N] ");
    EXPECT_EQ(pairing_dialog_text(Lang::English, "Quest 3", 7042),
              "\"Quest 3\" wants to connect to this PC.\n\nCode shown in the headset:\n\n        007 042\n\n"
              "Are the two codes identical?\n(If you did not ask for anything, answer No.)");
    EXPECT_EQ(pairing_dialog_text(Lang::French, "Quest 3", 7042),
              "« Quest 3 » veut se connecter à ce PC.\n\n"
              "Code affiché dans le casque :\n\n        007 042\n\n"
              "Les deux codes sont-ils identiques ?\n(Si vous n'avez rien demandé, répondez Non.)");

    // The edges of padding and split: 999 leaves the first group at zero, 1000 is the first code
    // to reach it, and 999999 fills both.
    const struct {
        std::uint32_t code;
        std::string_view groups;
    } codes[] = {{0, "000 000"}, {999, "000 999"}, {1000, "001 000"}, {999999, "999 999"}};
    for (const auto& c : codes) {
        for (Lang lang : {Lang::English, Lang::French}) {
            EXPECT_NE(console_question_text(lang, "H", c.code).find(c.groups), std::string::npos) << c.code;
            EXPECT_NE(pairing_dialog_text(lang, "H", c.code).find(c.groups), std::string::npos) << c.code;
        }
    }
    // A name is shown as it is, never read as a pattern.
    EXPECT_NE(console_question_text(Lang::English, "{}{:06}", 1).find("\"{}{:06}\""), std::string::npos);
}

// A console whose lines the test types, one at a time, while the prompt's reader waits.
class TypedLines {
public:
    // Runs on the prompt's reader thread and blocks without a time limit until type() supplies a
    // line. The count goes up before the wait and under the same lock, so a test that sees it
    // knows the reader has arrived although no line exists yet.
    std::optional<std::string> read() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++reads_;
        changed_.notify_all();
        // The predicate also covers a line typed before this wait began, whose notification would
        // otherwise be missed.
        changed_.wait(lock, [&] { return !lines_.empty(); });
        auto line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    void type(std::optional<std::string> line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // Waits until `count` reads have started (the reader threads are waiting for a line).
    bool wait_for_reads(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count runs over the object's whole life, so callers pass a total and not a number of
        // new reads. After ten seconds the result is false, and the test fails instead of hanging.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= count; });
    }
    int reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    // Serves both the wait for a line and the wait for a count. Changes therefore notify all: a
    // single wake-up could go to the waiter whose condition still fails.
    std::condition_variable changed_;
    // A nullopt entry is an end of input, which differs from an empty line; an empty queue means
    // that nothing has been typed yet.
    std::deque<std::optional<std::string>> lines_;
    int reads_ = 0;
};

// The answer is set on another thread, so this polls for about ten seconds (1000 rounds of 10 ms).
// After that it returns Pending, which fails the caller's comparison.
PairingAnswer wait_for_answer(const PairingDecision& decision) {
    for (int i = 0; i < 1000 && decision.get() == PairingAnswer::Pending; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return decision.get();
}

class ConsolePromptTest : public testing::Test {
protected:
    ConsolePromptTest()
        : lines(std::make_shared<TypedLines>()),
          written(std::make_shared<std::vector<std::string>>()),
          prompt(make_console_prompt([lines = lines] { return lines->read(); },
                                     [written = written](std::string_view text) { written->emplace_back(text); })) {}

    std::shared_ptr<TypedLines> lines;  // shared: a reader thread may outlive the test
    // Has no lock: the tests look at it straight after prompt() returns, so the question must have
    // been written by then.
    std::shared_ptr<std::vector<std::string>> written;
    PairingPrompt prompt;
};

TEST_F(ConsolePromptTest, AsksThenTakesTheAnswerFromTheNextLine) {
    const struct {
        std::optional<std::string> line;
        PairingAnswer answer;
    } cases[] = {
        {" Oui", PairingAnswer::Accepted},
        {"", PairingAnswer::Refused},
        {std::nullopt, PairingAnswer::Refused},  // end of input or a read error
    };
    // Reads add up over the cases, so the third question waits for the third read.
    int reads = 0;
    for (const auto& c : cases) {
        auto decision = std::make_shared<PairingDecision>();
        prompt("Quest 3", decision, 7042);
        ASSERT_FALSE(written->empty());
        EXPECT_EQ(written->back(), console_question_text(process_lang(), "Quest 3", 7042));
        ASSERT_TRUE(lines->wait_for_reads(++reads));
        EXPECT_EQ(decision->get(), PairingAnswer::Pending);  // returned at once, answer to come
        lines->type(c.line);
        EXPECT_EQ(wait_for_answer(*decision), c.answer);
    }
}

TEST_F(ConsolePromptTest, ALineAnswersTheLatestQuestion) {
    // The first question goes unanswered (its pairing expired); the user answers the second.
    auto first = std::make_shared<PairingDecision>();
    auto second = std::make_shared<PairingDecision>();
    prompt("First", first, 1);
    // The reader is already blocked when the second question comes. The line must therefore go to
    // the decision that is current when it arrives, not to the one that was current when the read
    // began.
    ASSERT_TRUE(lines->wait_for_reads(1));
    prompt("Second", second, 2);
    EXPECT_EQ(written->size(), 2u);
    lines->type("y");
    EXPECT_EQ(wait_for_answer(*second), PairingAnswer::Accepted);
    EXPECT_EQ(first->get(), PairingAnswer::Pending);
    EXPECT_EQ(lines->reads(), 1);  // one reader for both questions

    // The next question gets a reader of its own again.
    auto third = std::make_shared<PairingDecision>();
    prompt("Third", third, 3);
    ASSERT_TRUE(lines->wait_for_reads(2));
    lines->type("n");
    EXPECT_EQ(wait_for_answer(*third), PairingAnswer::Refused);
}

// Standard input replaced by a pipe holding `text`, restored at the end of the scope. On
// Windows through SetStdHandle: the way the console mode attaches its parent's console.
class PipedStdin {
public:
    // The whole text is written before anyone reads, so it must fit the pipe's buffer; a longer
    // one would block here for good.
    explicit PipedStdin(const std::string& text) {
#ifdef _WIN32
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        ok_ = CreatePipe(&read_end, &write_end, nullptr, 0);
        if (!ok_) return;
        DWORD written = 0;
        ok_ = WriteFile(write_end, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size();
        // While a write end stays open, a reader that has taken the last byte waits for more
        // instead of seeing the end of input.
        CloseHandle(write_end);
        previous_ = GetStdHandle(STD_INPUT_HANDLE);
        read_end_ = read_end;
        SetStdHandle(STD_INPUT_HANDLE, read_end);
#else
        int ends[2];
        ok_ = ::pipe(ends) == 0;
        if (!ok_) return;
        ok_ = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(ends[1]);
        // Keeps the old input open under another number, since dup2 closes what STDIN_FILENO
        // refers to.
        previous_ = ::dup(STDIN_FILENO);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
#endif
    }
    ~PipedStdin() {
#ifdef _WIN32
        // Null here means that the pipe was never made and nothing was replaced.
        if (read_end_ == nullptr) return;
        SetStdHandle(STD_INPUT_HANDLE, previous_);
        CloseHandle(read_end_);
#else
        if (previous_ < 0) return;
        ::dup2(previous_, STDIN_FILENO);
        ::close(previous_);
#endif
    }
    PipedStdin(const PipedStdin&) = delete;
    PipedStdin& operator=(const PipedStdin&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
#ifdef _WIN32
    HANDLE previous_ = nullptr;
    HANDLE read_end_ = nullptr;
#else
    // Stays −1 until standard input has been duplicated, which tells the destructor whether there
    // is something to restore.
    int previous_ = -1;
#endif
};

// CR LF and LF both end a line, while other spaces are kept. An empty line gives an empty string
// and not nullopt, and a last line without a line feed is still delivered. The calls share one
// pipe, so bytes read ahead by one call must be there for the next.
TEST(ReadStdinLine, ReadsOneLineAtATimeWithoutItsEnding) {
    PipedStdin input("  OUI \r\nsecond\n\nlast");
    ASSERT_TRUE(input.ok());
    EXPECT_EQ(read_stdin_line(), std::optional<std::string>("  OUI "));
    EXPECT_EQ(read_stdin_line(), std::optional<std::string>("second"));
    EXPECT_EQ(read_stdin_line(), std::optional<std::string>(""));
    EXPECT_EQ(read_stdin_line(), std::optional<std::string>("last"));
    EXPECT_EQ(read_stdin_line(), std::nullopt);  // end of input
}

}  // namespace

}  // namespace veilcast
