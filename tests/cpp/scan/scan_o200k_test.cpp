// Pieces of the o200k and tekken scanners on the cases that tell the rules
// apart, through the fast paths and through the general path alone; and the
// two word matchers on their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_test_support.h"

namespace fennimar::testing {
namespace {

enum : unsigned { O2 = 1, TK = 2, BOTH = O2 | TK };

struct Row {
    std::string text;
    unsigned variants;
    std::vector<std::string> pieces;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        // Case inside words.
        {"Hello World", BOTH, {"Hello", " World"}},
        {"XMLParser", BOTH, {"XMLParser"}},
        {"HELLOworld", BOTH, {"HELLOworld"}},
        {"helloWORLD", BOTH, {"hello", "WORLD"}},
        {"iPhone", BOTH, {"i", "Phone"}},
        {"McDonald's", O2, {"Mc", "Donald's"}},
        {"McDonald's", TK, {"Mc", "Donald", "'s"}},
        // Contraction suffixes belong to the word in o200k only.
        {"I'm here", O2, {"I'm", " here"}},
        {"I'm here", TK, {"I", "'m", " here"}},
        {"DON'T", O2, {"DON'T"}},
        {"DON'T", TK, {"DON", "'T"}},
        {"WORLD'S", O2, {"WORLD'S"}},
        {"a'sT", O2, {"a's", "T"}},
        {"a'sT", TK, {"a", "'s", "T"}},
        {"abc'll", O2, {"abc'll"}},
        {"abc'll", TK, {"abc", "'ll"}},
        {"'sa", BOTH, {"'sa"}},
        {"x'\u017F", BOTH, {"x", "'\u017F"}},
        {"x'", BOTH, {"x", "'"}},  // the text ends in an apostrophe
        {"x'l", O2, {"x", "'l"}},
        // Numbers.
        {"12345", O2, {"123", "45"}},
        {"12345", TK, {"1", "2", "3", "4", "5"}},
        {"123abc", O2, {"123", "abc"}},
        {"123abc", TK, {"1", "2", "3", "abc"}},
        {"1/2", BOTH, {"1", "/", "2"}},
        {"12\u0663\u0664", O2, {"12\u0663", "\u0664"}},
        // Punctuation takes a trailing run of "\r", "\n" and "/".
        {"a/\n/b", BOTH, {"a", "/\n/", "b"}},
        {" //x", BOTH, {" //", "x"}},
        {"!!!\n\n", BOTH, {"!!!\n\n"}},
        // Whitespace.
        {"x\n  ", BOTH, {"x", "\n", "  "}},
        {"\n\n\t", BOTH, {"\n\n", "\t"}},
        {"hello   world", BOTH, {"hello", "  ", " world"}},
        {"a \n\n  b", BOTH, {"a", " \n\n", " ", " b"}},
        {"\u00A0x", BOTH, {"\u00A0x"}},
        {"x\u00A0\u00A0y", BOTH, {"x", "\u00A0", "\u00A0y"}},
        // Letters that are both upper and lower, and marks.
        {"\u4E2DA ", BOTH, {"\u4E2D", "A", " "}},
        {"A\u4E2D'sA", O2, {"A\u4E2D's", "A"}},
        {"A\u4E2D'sA", TK, {"A\u4E2D", "'s", "A"}},
        {"\u02B0\u02B0A", BOTH, {"\u02B0\u02B0", "A"}},
        {"e\u0301", BOTH, {"e\u0301"}},
        {"\u0301A", BOTH, {"\u0301", "A"}},
        {"x \u0301a", BOTH, {"x", " \u0301a"}},
        {"\u01C5ungla", BOTH, {"\u01C5ungla"}},
        {"a\u01C5", BOTH, {"a", "\u01C5"}},
        {"\u0130stanbul", BOTH, {"\u0130stanbul"}},
        {"\U00010400\U00010428X", BOTH, {"\U00010400\U00010428", "X"}},  // case above U+FFFF
        // Malformed UTF-8.
        {"\xFF", BOTH, {"\xFF"}},
        {"ab\xE4", BOTH, {"ab\xE4"}},
        {"\xE4\xB8", BOTH, {"\xE4", "\xB8"}},
        {"", BOTH, {}},
    };
    return r;
}

TEST(O200kFamily, EdgeCasePieces) {
    const UniclassO200kTable table = small_uniclass_o200k();
    const O200kVariant variants[] = {O200kVariant::o200k, O200kVariant::tekken};
    const char* names[] = {"o200k", "tekken"};
    for (const Row& row : rows()) {
        for (int v = 0; v < 2; ++v) {
            if (!(row.variants & (1u << v))) continue;
            bool tiled_fast = false, tiled_general = false;
            const auto fast = scan_with<true>(table, variants[v], row.text, &tiled_fast);
            const auto general = scan_with<false>(table, variants[v], row.text, &tiled_general);
            EXPECT_EQ(show(fast), show(row.pieces)) << names[v] << " on " << show({row.text});
            EXPECT_EQ(show(general), show(row.pieces)) << names[v] << " (general path) on " << show({row.text});
            EXPECT_TRUE(tiled_fast && tiled_general);
        }
    }
}

size_t lower_word(const UniclassO200kTable& t, const std::string& s, size_t at) {
    return match_lower_word(t, reinterpret_cast<const uint8_t*>(s.data()), at, s.size());
}
size_t upper_word(const UniclassO200kTable& t, const std::string& s, size_t at) {
    return match_upper_word(t, reinterpret_cast<const uint8_t*>(s.data()), at, s.size());
}

TEST(O200kFamily, WordMatchersBacktrackLikeARegex) {
    const UniclassO200kTable t = small_uniclass_o200k();
    struct Case {
        std::string text;
        size_t lower_end, upper_end;  // 0: no match
    };
    const Case cases[] = {
        {"Hello", 5, 5},
        {"hello", 5, 0},
        {"HELLO", 0, 5},          // no lower code point to give back
        {"HELLOworld!", 10, 10},  //
        {"\u4E2DA ", 3, 4},       // the upper run "中A" gives back A
        {"\u4E2D\u4E2DA", 6, 7},  // ... back to the last code point that is also lower
        {"A\u0301B", 3, 4},       // a mark is lower too
        {"\u01C5", 0, 2},         // title case is upper only
        {"", 0, 0},
        {"1abc", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lower_word(t, c.text, 0), c.lower_end) << show({c.text});
        EXPECT_EQ(upper_word(t, c.text, 0), c.upper_end) << show({c.text});
    }
    EXPECT_EQ(lower_word(t, "ab", 2), 0u);  // at the end of the text
}

TEST(O200kFamily, AsciiWordMatchersFallBackBeforeNonAscii) {
    struct Case {
        std::string text;
        size_t lower_end;
        bool lower_falls_back;
        size_t upper_end;
        bool upper_falls_back;
    };
    const Case cases[] = {
        {"Hello ", 5, false, 5, false},
        {"HELLO ", 0, false, 5, false},
        {"HELLO\xC3\xA9", 0, true, 0, true},  // "é" could continue either word
        {"hello\xC3\xA9", 0, true, 0, false},  // upper needs a capital first
        {"Ab\xC3\xA9", 0, true, 0, true},
        {"!x", 0, false, 0, false},
    };
    for (const Case& c : cases) {
        const uint8_t* text = reinterpret_cast<const uint8_t*>(c.text.data());
        const size_t len = c.text.size();
        bool fall_back = false;
        const AsciiLowerWord lower{text, len, fall_back};
        const AsciiUpperWord upper{text, len, fall_back};
        EXPECT_EQ(lower(0), c.lower_end) << show({c.text});
        EXPECT_EQ(fall_back, c.lower_falls_back) << show({c.text});
        fall_back = false;
        EXPECT_EQ(upper(0), c.upper_end) << show({c.text});
        EXPECT_EQ(fall_back, c.upper_falls_back) << show({c.text});
    }
}

TEST(O200kFamily, NeverLooksPastTheEnd) {
    const UniclassO200kTable table = small_uniclass_o200k();
    const std::string buffer = "It'sABC  def12345'll/\n";
    for (size_t len = 0; len <= buffer.size(); ++len) {
        const std::string exact = buffer.substr(0, len);
        for (auto v : {O200kVariant::o200k, O200kVariant::tekken}) {
            RecordingSink in_buffer{buffer, {}};
            scan_o200k_family(table, v, reinterpret_cast<const uint8_t*>(buffer.data()),
                              static_cast<uint32_t>(len), in_buffer);
            bool tiled = false;
            EXPECT_EQ(show(in_buffer.pieces), show(scan_with<true>(table, v, exact, &tiled))) << len;
        }
    }
}

}  // namespace
}  // namespace fennimar::testing
