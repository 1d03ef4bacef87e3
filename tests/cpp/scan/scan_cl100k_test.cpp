// Pieces of the cl100k, llama3 and qwen scanners on the cases that tell the
// rules apart. Every row is run through the fast paths and through the
// general path alone; both must give the expected pieces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_test_support.h"

namespace fennimar::testing {
namespace {

enum : unsigned { CL = 1, LL = 2, QW = 4, ALL = CL | LL | QW };

struct Row {
    std::string text;
    unsigned variants;
    std::vector<std::string> pieces;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"Hello world", ALL, {"Hello", " world"}},
        {"HELLOworld", ALL, {"HELLOworld"}},
        {"helloWORLD", ALL, {"helloWORLD"}},
        // Contractions: ASCII letters in either case, apostrophe U+0027 only.
        {"I'm here", ALL, {"I", "'m", " here"}},
        {"DON'T", ALL, {"DON", "'T"}},
        {"we'LL go", ALL, {"we", "'LL", " go"}},
        {"they've'RE", ALL, {"they", "'ve", "'RE"}},
        {"'sa", ALL, {"'s", "a"}},
        {"''s", ALL, {"''", "s"}},
        {"'\u017Fa", ALL, {"'\u017Fa"}},  // long s is no contraction letter
        {"x'\u017F", ALL, {"x", "'\u017F"}},
        {"x'", ALL, {"x", "'"}},  // the text ends in an apostrophe
        {"x'l", ALL, {"x", "'l"}},
        {"'", ALL, {"'"}},
        // Numbers.
        {"12345", CL | LL, {"123", "45"}},
        {"12345", QW, {"1", "2", "3", "4", "5"}},
        {"a1234b", CL | LL, {"a", "123", "4", "b"}},
        {"a1234b", QW, {"a", "1", "2", "3", "4", "b"}},
        {"\u0663\u0664\u0665\u0666", CL | LL, {"\u0663\u0664\u0665", "\u0666"}},
        {"12\u0663\u0664", CL | LL, {"12\u0663", "\u0664"}},
        {"$100", CL | LL, {"$", "100"}},
        {"$100", QW, {"$", "1", "0", "0"}},
        {"1 2", ALL, {"1", " ", "2"}},
        // Whitespace.
        {"  hi", ALL, {" ", " hi"}},
        {"a  b", ALL, {"a", " ", " b"}},
        {"  !", ALL, {" ", " !"}},
        {" \t!", ALL, {" ", "\t", "!"}},
        {"a \n\n  b", ALL, {"a", " \n\n", " ", " b"}},
        {"a\r\nb", ALL, {"a", "\r\n", "b"}},
        {"x  \n", ALL, {"x", "  \n"}},
        {"x\n  ", CL, {"x", "\n  "}},
        {"x\n  ", LL | QW, {"x", "\n", "  "}},
        {"abc   ", ALL, {"abc", "   "}},
        {" ", ALL, {" "}},
        {"\n", ALL, {"\n"}},
        // Punctuation.
        {"!!!\n\n", ALL, {"!!!\n\n"}},
        {"a/\n/b", ALL, {"a", "/\n", "/b"}},
        {".hello", ALL, {".hello"}},
        {"\thello", ALL, {"\thello"}},
        {"a.b.c", ALL, {"a", ".b", ".c"}},
        {"...abc", ALL, {"...", "abc"}},
        {"\n\nhello", ALL, {"\n\n", "hello"}},
        {"x \xE2\x80\x94 y", ALL, {"x", " \xE2\x80\x94", " y"}},  // " —" is punctuation with its space
        // Unicode whitespace and marks.
        {"\u3000\u3000x", ALL, {"\u3000", "\u3000x"}},
        {"  \u00A0x", ALL, {"  ", "\u00A0x"}},
        {"x\u2028y", ALL, {"x", "\u2028y"}},
        {"e\u0301", ALL, {"e", "\u0301"}},  // a mark is not a letter
        {"\u0301A", ALL, {"\u0301A"}},      // but it may lead a word
        {"\u4E2D\u6587 \u4E2D\u6587\u3002", ALL, {"\u4E2D\u6587", " \u4E2D\u6587", "\u3002"}},
        {"ab\U00010400\U00010428c", ALL, {"ab\U00010400\U00010428c"}},  // letters above U+FFFF
        {"x\U0001D7CE\U0001D7CF", CL | LL, {"x", "\U0001D7CE\U0001D7CF"}},
        // Malformed UTF-8 is cut by the decoding rules.
        {"\xFF", ALL, {"\xFF"}},
        {"ab\xE4", ALL, {"ab\xE4"}},          // lone 0xE4 at the end reads as U+00E4, a letter
        {"\xE4\xB8", ALL, {"\xE4", "\xB8"}},  // truncated three-byte sequence
        {"a\x80"
         "b",
         ALL,
         {"a", "\x80"
               "b"}},  // stray continuation byte: U+0080, a control, leads the word
        {std::string("a\0b", 3), ALL, {"a", std::string("\0b", 2)}},
        {"", ALL, {}},
    };
    return r;
}

TEST(Cl100kFamily, EdgeCasePieces) {
    const UniclassTable table = small_uniclass();
    const Cl100kVariant variants[] = {Cl100kVariant::cl100k, Cl100kVariant::llama3, Cl100kVariant::qwen};
    const char* names[] = {"cl100k", "llama3", "qwen"};
    for (const Row& row : rows()) {
        for (int v = 0; v < 3; ++v) {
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

// A stretch between special tokens is a view into a larger buffer: nothing
// at or past its end may influence the pieces.
TEST(Cl100kFamily, NeverLooksPastTheEnd) {
    const UniclassTable table = small_uniclass();
    const std::string buffer = "it'sabc  def12345'll";
    for (size_t len = 0; len <= buffer.size(); ++len) {
        const std::string exact = buffer.substr(0, len);
        for (auto v : {Cl100kVariant::cl100k, Cl100kVariant::llama3, Cl100kVariant::qwen}) {
            RecordingSink in_buffer{buffer, {}};
            scan_cl100k_family(table, v, reinterpret_cast<const uint8_t*>(buffer.data()),
                               static_cast<uint32_t>(len), in_buffer);
            bool tiled = false;
            EXPECT_EQ(show(in_buffer.pieces), show(scan_with<true>(table, v, exact, &tiled))) << len;
        }
    }
}

}  // namespace
}  // namespace fennimar::testing
