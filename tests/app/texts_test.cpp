/*
 * Checks the program's text table in both languages and the cell that holds the chosen language.
 * The table is walked by number up to kTextCount, so a new text is covered without touching the
 * test.
 */
#include "core/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/strings.hpp"

namespace veilcast {

TEST(Texts, EveryTextExistsInBothLanguagesAsValidUtf8) {
    for (std::size_t id = 0; id < kTextCount; ++id) {
        const auto english = text(static_cast<Text>(id), Lang::English);
        const auto french = text(static_cast<Text>(id), Lang::French);
        EXPECT_FALSE(english.empty()) << id;
        EXPECT_FALSE(french.empty()) << id;
        EXPECT_TRUE(is_valid_utf8(english)) << id;
        EXPECT_TRUE(is_valid_utf8(french)) << id;
    }
}

TEST(Texts, UsageHasNoTrailingLineFeedAndElevenLines) {
    for (Lang lang : {Lang::English, Lang::French}) {
        const auto usage = text(Text::Usage, lang);
        EXPECT_NE(usage.back(), '\n');
        // Ten line feeds separate eleven lines, because the last line ends without one.
        EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 10);
    }
    EXPECT_EQ(text(Text::Usage, Lang::French)
                  .rfind("veilcast [options]             icône près de l'horloge (mode normal)\n", 0),
              0u);
}

TEST(Texts, LangCellIsFixedOnce) {
    // The callable would answer French, so reading English back shows that the first fix wins over
    // it as well as over the later one.
    LangCell cell([] { return Lang::French; });
    EXPECT_TRUE(cell.fix(Lang::English));
    EXPECT_FALSE(cell.fix(Lang::French));
    EXPECT_EQ(cell.get(), Lang::English);
}

}  // namespace veilcast
