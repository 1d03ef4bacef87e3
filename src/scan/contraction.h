#pragma once
// The English contraction suffixes "'s", "'t", "'m", "'d", "'ll", "'re" and
// "'ve". Their letters match in either case, but only as ASCII letters: long
// s (U+017F) and the Kelvin sign (U+212A) never stand in for "s" or "k", and
// the apostrophe is U+0027 only.

#include <cstddef>
#include <cstdint>

namespace fennimar {

// text[pos] is an apostrophe. Returns the end of the contraction that starts
// there, or pos when there is none. Reads nothing at or past len: a text may
// end in an apostrophe, and the text is often a stretch of a larger buffer.
inline size_t match_contraction(const uint8_t* text, size_t pos, size_t len) {
    const size_t left = len - pos;  // bytes from the apostrophe on, >= 1
    if (left < 2) return pos;
    const uint8_t c1 = text[pos + 1] | 0x20;  // ASCII fold; only letters land on the letters below
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return pos + 2;
    if (left < 3) return pos;
    const uint8_t c2 = text[pos + 2] | 0x20;
    if ((c1 == 'l' && c2 == 'l') || (c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e')) return pos + 3;
    return pos;
}

// The same suffixes in lower case only, as the GPT-2 rule spells them
// ("'s|'t|'re|'ve|'m|'ll|'d" without a case-insensitive group): "'S" is no
// contraction there.
inline size_t match_lower_contraction(const uint8_t* text, size_t pos, size_t len) {
    const size_t left = len - pos;
    if (left < 2) return pos;
    const uint8_t c1 = text[pos + 1];
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return pos + 2;
    if (left < 3) return pos;
    const uint8_t c2 = text[pos + 2];
    if ((c1 == 'l' && c2 == 'l') || (c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e')) return pos + 3;
    return pos;
}

}  // namespace fennimar
