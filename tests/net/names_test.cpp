#include "net/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json.hpp"
#include "support/testdata.hpp"

namespace veilcast {
namespace {

using test::Json;

const Json& name_vectors() {
    static const Json all = Json::parse_file(test::testdata_path("protocol_vectors.json"));
    for (const Json& group : all["groups"].items()) {
        if (group["kind"].str() == "names") return group["cases"];
    }
    throw std::runtime_error("no names group in protocol_vectors.json");
}

std::string clean(std::string_view bytes) { return clean_name(as_bytes(bytes)); }

TEST(Names, KnownAnswers) {
    int writes = 0, reads = 0;
    for (const Json& c : name_vectors().items()) {
        if (c.has("write")) {
            const std::string_view wire = wire_name(c["write"].str());
            EXPECT_EQ(test::to_hex(as_bytes(wire)), test::to_hex(c["wire_bytes"].hex())) << c["write"].str();
            ++writes;
        } else {
            const Bytes raw = c["read_bytes"].hex();
            EXPECT_EQ(clean_name(raw), c["name"].str()) << test::to_hex(raw);
            ++reads;
        }
    }
    EXPECT_EQ(writes, 7);
    EXPECT_EQ(reads, 6);
}

TEST(Names, WriterCutsBackToACharacterBoundary) {
    struct Case {
        std::string name;
        std::size_t bytes;
    };
    const std::string a31(31, 'a');
    const std::string a30(30, 'a');
    const std::string a29(29, 'a');
    const Case cases[] = {
        {std::string(32, 'a'), 32},
        {std::string(33, 'a'), 32},
        {a31 + "\xC3\xA9", 31},          // é would take bytes 32 and 33
        {a30 + "\xC3\xA9" + "b", 32},    // é ends exactly at byte 32
        {a30 + "\xE2\x82\xAC", 30},      // € would take bytes 31 to 33
        {a29 + "\xF0\x9F\x8E\xAE", 29},  // a 4-byte character over the limit
        {a29 + "\xF0\x9F\x8E\xAE"
               "c",
         29},
        {a31 + "\xF0\x9F\x8E\xAE", 31},
        {"court", 5},
    };
    for (const auto& c : cases) {
        const std::string_view wire = wire_name(c.name);
        EXPECT_EQ(wire.size(), c.bytes) << c.name;
        EXPECT_EQ(wire, std::string_view(c.name).substr(0, c.bytes));
    }
}

TEST(Names, ReaderDecodesFiltersCutsAndTrims) {
    struct Case {
        std::string raw;
        std::string name;
    };
    const Case cases[] = {
        {"Quest 3", "Quest 3"},
        {"\t Quest\xE3\x80\x80", "Quest"},  // ASCII and ideographic white space
        {"\xC2\xA0Quest\xC2\xA0"
         "3\xC2\xA0",
         "Quest\xC2\xA0"
         "3"},  // U+00A0: kept inside, trimmed at the ends
        {"a\x7F"
         "b\xC2\x80"
         "c\xC2\x9F"
         "d",
         "abcd"},  // DEL, first and last C1 controls
        {"a\x1F"
         "b\n"
         "c",
         "abc"},
        {"\xC2\x85x\xC2\x85", "x"},                // NEL is a control, gone before trimming
        {"\xC3\x28", "\xEF\xBF\xBD("},             // bad continuation: one U+FFFD, then '('
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated: a U+FFFD per byte
        {"\xC0\xAF"
         "x",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "x"},                                                     // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\x01\x02\x03", "Casque"},
        {"  \xE2\x80\x83  ", "Casque"},  // em space only
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.raw), c.name) << test::to_hex(as_bytes(c.raw));
}

TEST(Names, ReaderCountsCharactersNotBytesAndTrimsAfterTheCut) {
    // 40 two-byte characters (80 bytes, as a stored name may be): the first 32 characters stay.
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(clean(accents), accents.substr(0, 64));

    // Control characters do not count towards the 32.
    std::string with_controls;
    for (int i = 0; i < 40; ++i) with_controls += std::string("\x01") + static_cast<char>('A' + i % 26);
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += static_cast<char>('A' + i % 26);
    EXPECT_EQ(clean(with_controls), expected);

    // The cut comes first, so white space that ends up last is trimmed.
    EXPECT_EQ(clean(std::string(31, 'x') + "  yz"), std::string(31, 'x'));
    // Leading white space counts towards the 32 characters before it is trimmed.
    EXPECT_EQ(clean(std::string(4, ' ') + std::string(40, 'q')), std::string(28, 'q'));
}

TEST(Names, WrittenNamesReadBackUnchanged) {
    const std::string names[] = {"Quest 3",
                                 "BUREAU-DE-L\xC3\x89"
                                 "A",
                                 "\xF0\x9F\x8E\xAE Salon",
                                 std::string(20, 'n') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"};
    for (const auto& name : names) {
        const std::string_view wire = wire_name(name);
        EXPECT_EQ(clean(wire), std::string(wire)) << name;
    }
}

}  // namespace
}  // namespace veilcast
