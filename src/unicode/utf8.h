#pragma once
// The one UTF-8 decoder of the system, shared by the scanners and the NFC
// normalizer so that both see exactly the same code points in malformed text.
//
// It does not validate: continuation bytes are taken as they are, overlong
// forms and surrogates are accepted, and a sequence cut off by the end of the
// text counts as a single byte. A lone or truncated byte of 0x80 or more comes
// back as its own value with nbytes = 1, which callers treat as the Latin-1
// character of that value (the scanners) or hold as a raw byte (the NFC
// normalizer). Malformed input can yield values up to 0x1FFFFF.

#include <cstddef>
#include <cstdint>

namespace fennimar {

// Decodes the sequence starting at text[pos]; stores its length (1 to 4) in
// nbytes. Precondition: pos < len.
inline uint32_t utf8_decode(const uint8_t* text, size_t pos, size_t len, uint32_t& nbytes) {
    const uint32_t b = text[pos];
    if (b < 0x80) {
        nbytes = 1;
        return b;
    }
    if (b >= 0xC0 && b <= 0xDF && pos + 1 < len) {
        nbytes = 2;
        return ((b & 0x1F) << 6) | (text[pos + 1] & 0x3F);
    }
    if (b >= 0xE0 && b <= 0xEF && pos + 2 < len) {
        nbytes = 3;
        return ((b & 0x0F) << 12) | ((text[pos + 1] & 0x3Fu) << 6) | (text[pos + 2] & 0x3F);
    }
    if (b >= 0xF0 && b <= 0xF7 && pos + 3 < len) {
        nbytes = 4;
        return ((b & 0x07) << 18) | ((text[pos + 1] & 0x3Fu) << 12) | ((text[pos + 2] & 0x3Fu) << 6) |
               (text[pos + 3] & 0x3F);
    }
    nbytes = 1;  // stray continuation byte, 0xF8..0xFF, or a sequence cut off by the end
    return b;
}

}  // namespace fennimar
