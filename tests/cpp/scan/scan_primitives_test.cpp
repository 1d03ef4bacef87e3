// The scanners' shared primitives: the UTF-8 decoder on malformed input, the
// contraction test at the end of a text, and the hand-off rule that picks a
// piece encoder.

#include <gtest/gtest.h>

#include <string>

#include "scan/ascii_bytes.h"
#include "scan/contraction.h"
#include "scan/piece_handoff.h"
#include "unicode/utf8.h"

namespace fennimar {
namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Utf8Decode, FollowsTheLeadByteAndNeverReadsPastTheEnd) {
    struct Case {
        std::string text;
        uint32_t value, nbytes;
    };
    const Case cases[] = {
        {"A", 0x41, 1},
        {std::string("\0", 1), 0, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE4\xB8\xAD", 0x4E2D, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\x80", 0x80, 1},                      // stray continuation byte
        {"\xBF", 0xBF, 1},
        {"\xFF", 0xFF, 1},                      // never a lead byte
        {"\xF8\x88\x80\x80\x80", 0xF8, 1},      // five-byte forms are not decoded
        {"\xC3", 0xC3, 1},                      // cut off by the end of the text
        {"\xE4\xB8", 0xE4, 1},
        {"\xE4", 0xE4, 1},
        {"\xF0\x9F\x98", 0xF0, 1},
        {"\xC0\xAF", 0x2F, 2},                  // overlong forms pass
        {"\xED\xA0\x80", 0xD800, 3},            // surrogates pass
        {"\xC3\x41", 0xC1, 2},                  // continuation bytes are not checked
        {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4},      // beyond U+10FFFF: in no class
        {"\xF4\x90\x80\x80", 0x110000, 4},
    };
    for (const Case& c : cases) {
        uint32_t n = 99;
        EXPECT_EQ(utf8_decode(bytes(c.text), 0, c.text.size(), n), c.value) << c.text.size();
        EXPECT_EQ(n, c.nbytes);
    }
    // The length bounds the read, not the buffer: a three-byte character
    // whose last byte lies past len is one byte.
    const std::string buf = "x\xE4\xB8\xAD";
    uint32_t n = 0;
    EXPECT_EQ(utf8_decode(bytes(buf), 1, 3, n), 0xE4u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(utf8_decode(bytes(buf), 1, 4, n), 0x4E2Du);
    EXPECT_EQ(n, 3u);
}

TEST(MatchContraction, SuffixesAndBounds) {
    struct Case {
        std::string text;
        size_t len;  // how much of text the scan may see
        size_t end;
    };
    const Case cases[] = {
        {"'s", 2, 2},   {"'S", 2, 2},   {"'t", 2, 2},  {"'M", 2, 2},   {"'d", 2, 2},
        {"'ll", 3, 3},  {"'Ll", 3, 3},  {"'re", 3, 3}, {"'VE", 3, 3},  {"'sx", 3, 2},
        {"'", 1, 0},                    // a text that ends in an apostrophe
        {"'s", 1, 0},                   // the suffix lies past the end of the view
        {"'ll", 2, 0},  {"'re", 2, 0},  {"'l", 2, 0},  {"'x", 2, 0},
        {"'\xC5\xBF", 3, 0},            // long s
        {"'\xE2\x84\xAA", 4, 0},        // Kelvin sign
        {"'3", 2, 0},   {"'S", 2, 2},   {"'\x13", 2, 0},  // 0x13 | 0x20 is no letter
    };
    for (const Case& c : cases) EXPECT_EQ(match_contraction(bytes(c.text), 0, c.len), c.end) << c.text;
}

// The 16-byte scan and the byte loop behind it must stop at exactly the same
// byte, for every byte value that is not an ASCII letter and every position.
TEST(AsciiLetterRun, StopsAtTheFirstNonLetterWhereverItIs) {
    for (int stop = 0; stop < 256; ++stop) {
        if (ascii_is_letter(static_cast<uint8_t>(stop))) continue;
        for (size_t at = 0; at < 40; ++at) {
            std::string s(40, 'a');
            for (size_t j = 0; j < s.size(); j += 3) s[j] = 'Z';
            s[at] = static_cast<char>(stop);
            EXPECT_EQ(ascii_letter_run_end(bytes(s), 0, s.size()), at) << "byte " << stop;
            EXPECT_EQ(ascii_letter_run_end(bytes(s), 0, at), at);  // a view that ends before it
        }
    }
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_EQ(ascii_letter_run_end(bytes(letters), 0, letters.size()), letters.size());
    EXPECT_EQ(ascii_letter_run_end(bytes(letters), 7, letters.size()), letters.size());
}

TEST(PieceHandoff, ThreeByteStartsGoToTheUtf8Encoder) {
    struct Case {
        std::string piece;
        bool utf8_encoder;
    };
    const Case cases[] = {
        {"\xE4\xB8\xAD\xE6\x96\x87", true},   // 中文
        {" \xE4\xB8\xAD\xE6\x96\x87", true},   // a space, then 中文
        {"(\xE4\xB8\xAD", true},                // an ASCII sign, then 中
        {"  \xE4\xB8\xAD", false},               // two ASCII bytes first
        {"\xC3\xA9\xE4\xB8\xAD", false},          // a two-byte character first
        {" \xE4\xB8", false},                    // too short
        {"\xE3\x80\x82", true},                // 。
        {"\xE4\xB8", false},                   // too short
        {"\xE4\xB8" "a", false},               // third byte is no continuation
        {"\xE4" "a\xB8", false},
        {"\xC3\xA9t\xC3\xA9", false},          // two-byte start
        {"\xF0\x9F\x98\x80", false},           // four-byte start
        {"abc", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(leads_into_three_byte_char(bytes(c.piece), static_cast<uint32_t>(c.piece.size())),
                  c.utf8_encoder)
            << c.piece;
}

}  // namespace
}  // namespace fennimar
