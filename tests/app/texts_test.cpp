/*
 * Checks the program's translated texts and the way a language is picked. The first tests walk the
 * text ids by number and compare English with French: both present, valid UTF-8 and with the same
 * placeholders. The others pin the shape of the usage text, the set-once rule of LangCell and,
 * outside Windows, the order in which the environment variables are consulted.
 */
#include "core/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/gamepad_installer.hpp"
#include "core/strings.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

TEST(Texts, EveryTextExistsInBothLanguagesAsValidUtf8) {
    // The cast relies on the ids running from 0 to kTextCount - 1 without gaps. EXPECT rather than
    // ASSERT lets one run report all the texts that fail.
    for (std::size_t id = 0; id < kTextCount; ++id) {
        const auto english = text(static_cast<Text>(id), Lang::English);
        const auto french = text(static_cast<Text>(id), Lang::French);
        EXPECT_FALSE(english.empty()) << id;
        EXPECT_FALSE(french.empty()) << id;
        EXPECT_TRUE(is_valid_utf8(english)) << id;
        EXPECT_TRUE(is_valid_utf8(french)) << id;
    }
}

// The placeholders of a text in order ("{}", "{:03}" …): format fills them by position, so the two
// languages must have the same ones in the same order, or a French text shows another value.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    // In "{} ({:03}" the first brace is at 0 and closes at 1, giving "{}"; the next is at 4 and
    // closes at 8, giving "{:03}". A brace that is not closed ends the search.
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        found.emplace_back(text.substr(open, close - open + 1));
    }
    return found;
}

TEST(Texts, BothLanguagesHaveTheSamePlaceholdersInTheSameOrder) {
    // The helper is tried on a known sample first: if it found nothing, the comparisons below
    // would pass for any pair of texts.
    EXPECT_EQ(placeholders("{} ({:03} {:03}) {}×{}"), (std::vector<std::string>{"{}", "{:03}", "{:03}", "{}", "{}"}));
    for (std::size_t id = 0; id < kTextCount; ++id) {
        const auto english = text(static_cast<Text>(id), Lang::English);
        const auto french = text(static_cast<Text>(id), Lang::French);
        EXPECT_EQ(placeholders(english), placeholders(french)) << "text " << id << ": " << english << " / " << french;
    }
    // Walks the installer texts by adding 1 to the id, so they must be consecutive. An id placed
    // outside these two ends is not compared until the bounds move.
    for (auto id = InstallerText::TitleSuccess; id <= InstallerText::DoneDriverAbsent;
         id = static_cast<InstallerText>(static_cast<int>(id) + 1)) {
        const auto english = installer_text(id, Lang::English);
        const auto french = installer_text(id, Lang::French);
        EXPECT_EQ(placeholders(english), placeholders(french)) << english << " / " << french;
    }
}

TEST(Texts, UsageHasNoTrailingLineFeedAndElevenLines) {
    for (Lang lang : {Lang::English, Lang::French}) {
        const auto usage = text(Text::Usage, lang);
        EXPECT_NE(usage.back(), '\n');
        // Ten line feeds separate eleven lines, as the last line has none.
        EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 10);
    }
    EXPECT_EQ(text(Text::Usage, Lang::French)
                  .rfind("veilcast [options]             icône près de l'horloge (mode normal)\n", 0),
              0u);
}

TEST(Texts, LangCellIsFixedOnce) {
    // The function answers French, so an English result below can only come from the first fix.
    LangCell cell([] { return Lang::French; });
    EXPECT_TRUE(cell.fix(Lang::English));
    EXPECT_FALSE(cell.fix(Lang::French));
    EXPECT_EQ(cell.get(), Lang::English);
}

#ifndef _WIN32
TEST(Texts, LinuxLanguageComesFromTheFirstSetOfLanguageLcAllLcMessagesLang) {
    struct Case {
        std::optional<std::string> language, lc_all, lc_messages, lang;
        Lang expected;
    };
    // The columns are LANGUAGE, LC_ALL, LC_MESSAGES and LANG. An empty string is set but counts as
    // absent: the case with LANGUAGE "" goes on to fr_CA. In a list such as "en_GB:fr" the first
    // entry decides, and "C" in LC_ALL gives English although LC_MESSAGES says French.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Lang::English},
        {std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8", Lang::French},
        {"fr:en", "en_US.UTF-8", std::nullopt, std::nullopt, Lang::French},
        {"en_GB:fr", std::nullopt, std::nullopt, "fr_FR.UTF-8", Lang::English},
        {"", "fr_CA", std::nullopt, "en_US", Lang::French},
        {std::nullopt, std::nullopt, "fr", "en_US", Lang::French},
        {std::nullopt, "C", "fr_FR", std::nullopt, Lang::English},
        {"fr_BE@euro", std::nullopt, std::nullopt, std::nullopt, Lang::French},
        {"fur_IT", std::nullopt, std::nullopt, std::nullopt, Lang::English},
    };
    for (const Case& c : cases) {
        // All four variables are given for each case, so the settings of the machine running the
        // tests do not decide the result.
        test::ScopedEnv language("LANGUAGE", c.language);
        test::ScopedEnv all("LC_ALL", c.lc_all);
        test::ScopedEnv messages("LC_MESSAGES", c.lc_messages);
        test::ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(platform_default_lang(), c.expected)
            << c.language.value_or("-") << " " << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
            << c.lang.value_or("-");
    }
}
#endif

}  // namespace veilcast
