#pragma once
// The scanners' UTF-8 decoder. It never fails and never validates: a lead
// byte takes as many bytes as it announces (continuation bytes are not
// checked, overlong forms and surrogates pass), and a sequence cut off by the
// end of the text, a stray continuation byte or a byte of 0xF8..0xFF counts
// as one byte whose value is the byte itself, so it classifies as the
// Latin-1 character of that value. Values above 0x10FFFF (malformed input
// only) belong to no character class.

#include <cstddef>
#include <cstdint>

namespace fennimar {

// Code point at text[pos] (pos < len); stores its byte count (1 to 4) in nbytes.
inline uint32_t utf8_decode(const uint8_t* text, size_t pos, size_t len, uint32_t& nbytes) {
    const uint32_t b = text[pos];
    if (b < 0x80) {
        nbytes = 1;
        return b;
    }
    if (b >= 0xC0 && b <= 0xDF && pos + 1 < len) {
        nbytes = 2;
        return ((b & 0x1F) << 6) | (text[pos + 1] & 0x3Fu);
    }
    if (b >= 0xE0 && b <= 0xEF && pos + 2 < len) {
        nbytes = 3;
        return ((b & 0x0F) << 12) | ((text[pos + 1] & 0x3Fu) << 6) | (text[pos + 2] & 0x3Fu);
    }
    if (b >= 0xF0 && b <= 0xF7 && pos + 3 < len) {
        nbytes = 4;
        return ((b & 0x07) << 18) | ((text[pos + 1] & 0x3Fu) << 12) | ((text[pos + 2] & 0x3Fu) << 6) |
               (text[pos + 3] & 0x3Fu);
    }
    nbytes = 1;
    return b;
}

}  // namespace fennimar
