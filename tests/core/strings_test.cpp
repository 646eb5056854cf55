/*
 * Pins down the text helpers on small literals: UTF-8 validation, strict and lossy conversion to
 * and from UTF-16, trimming and ASCII lower case. The strict conversions return an empty result
 * for malformed input, while the lossy one puts U+FFFD in its place. Non-ASCII text is written as
 * byte escapes, so the expected bytes do not depend on the source file's encoding.
 */
#include "core/strings.hpp"

#include <gtest/gtest.h>

namespace veilcast {

TEST(Strings, Utf8Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"D\xC3\xA9marrage", true},
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong '/'
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Strings, Utf16RoundTripAndRefusals) {
    const std::string text = "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80";
    const auto wide = utf8_to_utf16(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), 7u);  // the emoji takes a surrogate pair
    EXPECT_EQ(utf16_to_utf8(*wide), text);
    EXPECT_FALSE(utf8_to_utf16("\xFF"));
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800))));
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))));
}

TEST(Strings, LossyUtf16ReplacesOnlyUnpairedSurrogates) {
    const std::u16string pair = u"a\U0001F600b";
    // The literal is split because 'b' is a hex digit: "\x80b" would be read as one escape.
    EXPECT_EQ(utf16_to_utf8_lossy(pair),
              "a\xF0\x9F\x98\x80"
              "b");
    // A high surrogate before a non-surrogate, a lone low one, a high one at the end.
    const std::u16string broken{u'x', char16_t(0xD83D), u'y', char16_t(0xDE00), char16_t(0xD800)};
    // Three unpaired surrogates give three U+FFFD (EF BF BD). The 'y' after the high surrogate
    // must survive rather than be swallowed as its second half.
    EXPECT_EQ(utf16_to_utf8_lossy(broken), "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Strings, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("  codec=hevc \t\r"), "codec=hevc");
    EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim_unicode("a b"), "a b");
    EXPECT_EQ(trim_unicode(" \n "), "");
    EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

// C3 89 is a capital E with an acute accent; it keeps its bytes although it has a lower-case form.
TEST(Strings, AsciiLowerLeavesOtherBytes) { EXPECT_EQ(ascii_lower("AvC-\xC3\x89"), "avc-\xC3\x89"); }

}  // namespace veilcast
