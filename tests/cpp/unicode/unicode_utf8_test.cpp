// The shared UTF-8 decoder: well-formed sequences, and the fixed answers it
// gives for malformed ones (it never validates, and a cut-off sequence is
// one byte).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unicode/utf8.h"

namespace {

// One decoder call and its answer: the text, the byte position to start at, the code point and the
// number of bytes consumed.
struct Case {
    const char* name;
    std::string text;
    size_t pos;
    uint32_t value;
    uint32_t nbytes;
};

TEST(Utf8Decode, Table) {
    // In C3 C3 the second byte gives its low six bits, so the value is (3 << 6) | 3 = 0xC3. That
    // is the same value as for a lone C3 at the end; only the byte count, 2 against 1, tells them
    // apart.
    const std::vector<Case> cases = {
        {"ASCII", "a", 0, 'a', 1},
        {"NUL", std::string(1, '\0'), 0, 0, 1},
        {"two bytes", "\xC3\xA9", 0, 0xE9, 2},
        {"three bytes", "\xE2\x84\xAB", 0, 0x212B, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
        {"beyond U+10FFFF", "\xF7\xBF\xBF\xBF", 0, 0x1FFFFF, 4},
        {"position inside the text", "ab\xC3\xA9", 2, 0xE9, 2},
        {"stray continuation byte", "\x81" "a", 0, 0x81, 1},
        {"0xF8 and above are single bytes", "\xF8\x80\x80\x80\x80", 0, 0xF8, 1},
        {"0xFF", "\xFF", 0, 0xFF, 1},
        {"two-byte start at the end", "a\xC3", 1, 0xC3, 1},
        {"three-byte start cut short", "\xE2\x84", 0, 0xE2, 1},
        {"four-byte start cut short", "\xF0\x9F\x98", 0, 0xF0, 1},
        {"continuation bytes are not checked", "\xC3\xC3", 0, 0xC3, 2},
        {"overlong form accepted", "\xC1\x81", 0, 0x41, 2},
        {"surrogate accepted", "\xED\xA0\x80", 0, 0xD800, 3},
    };
    for (const auto& c : cases) {
        // 99 is not a possible length, so a decoder that failed to set n would be noticed.
        uint32_t n = 99;
        // The size passed is that of the whole text, not of what remains after pos.
        const uint32_t v = fennimar::utf8_decode(reinterpret_cast<const uint8_t*>(c.text.data()), c.pos,
                                                 c.text.size(), n);
        EXPECT_EQ(v, c.value) << c.name;
        EXPECT_EQ(n, c.nbytes) << c.name;
    }
}

// Every well-formed code point round-trips through a standard encoder.
TEST(Utf8Decode, AllScalarValues) {
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values, so they are left out here, although the decoder
        // accepts them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        uint8_t b[4];
        uint32_t len;
        if (c < 0x80) {
            b[0] = static_cast<uint8_t>(c);
            len = 1;
        } else if (c < 0x800) {
            b[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
            b[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            // For example, 0x20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
            b[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
            b[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            b[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            len = 3;
        } else {
            b[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
            b[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
            b[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            b[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            len = 4;
        }
        uint32_t n = 0;
        // The end is given as exactly len, so the sequence just fits. A bounds check that asked
        // for one byte more would report a cut-off sequence here.
        ASSERT_EQ(fennimar::utf8_decode(b, 0, len, n), c);
        ASSERT_EQ(n, len);
    }
}

}  // namespace
