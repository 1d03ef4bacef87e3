#pragma once
// Class lookups as the scanners' general paths make them: one bitmap byte for
// code points up to U+FFFF (it answers every class at once), and above U+FFFF
// a binary search for only the classes the caller asks about.

#include <cstdint>

#include "unicode/uniclass.h"

namespace fennimar {

// Class bits of c; above U+FFFF only the bits in `wanted` are looked up.
inline uint8_t classes_of(const UniclassTable& t, uint32_t c, uint8_t wanted) {
    if (c <= 0xFFFF) return t.bmp[c];
    uint8_t bits = 0;
    if ((wanted & CLASS_LETTER) && in_ranges(t.letter_first, t.letter_last, c)) bits |= CLASS_LETTER;
    if ((wanted & CLASS_NUMBER) && in_ranges(t.number_first, t.number_last, c)) bits |= CLASS_NUMBER;
    if ((wanted & CLASS_SPACE) && in_ranges(t.space_first, t.space_last, c)) bits |= CLASS_SPACE;
    return bits;
}

inline uint8_t classes_of(const UniclassO200kTable& t, uint32_t c, uint8_t wanted) {
    if (c <= 0xFFFF) return t.bmp[c];
    uint8_t bits = 0;
    for (int k = 0; k < 5; ++k) {
        const uint8_t bit = static_cast<uint8_t>(1u << k);
        if ((wanted & bit) && in_ranges(t.range_first[k], t.range_last[k], c)) bits |= bit;
    }
    return bits;
}

constexpr uint8_t CLASS_LETTER_NUMBER_SPACE = CLASS_LETTER | CLASS_NUMBER | CLASS_SPACE;

// "Other": neither letter, number nor whitespace (punctuation, symbols, marks,
// controls, unassigned and malformed values).
inline bool is_other_class(uint8_t bits) { return (bits & CLASS_LETTER_NUMBER_SPACE) == 0; }

inline bool is_newline_cp(uint32_t c) { return c == '\n' || c == '\r'; }

}  // namespace fennimar
