#pragma once
// Whole-table queries of the class tables for the tests and fuzzers: a code
// point's class bits, and membership of one class. The scanners read the
// tables through scan/char_classes.h instead.

#include <cstdint>

#include "unicode/uniclass.h"

namespace fennimar {

// Class bits of c (a mask of the CLASS_* values) for the three-class table.
inline uint8_t class_bits(const UniclassTable& t, uint32_t c) {
    if (c <= 0xFFFF) return t.bmp[c];
    uint8_t bits = 0;
    if (in_ranges(t.letter_first, t.letter_last, c)) bits |= CLASS_LETTER;
    if (in_ranges(t.number_first, t.number_last, c)) bits |= CLASS_NUMBER;
    if (in_ranges(t.space_first, t.space_last, c)) bits |= CLASS_SPACE;
    return bits;
}

inline bool is_class(const UniclassTable& t, uint32_t c, int k) {
    if (c <= 0xFFFF) return (t.bmp[c] >> k) & 1;
    switch (k) {
        case 0: return in_ranges(t.letter_first, t.letter_last, c);
        case 1: return in_ranges(t.number_first, t.number_last, c);
        case 2: return in_ranges(t.space_first, t.space_last, c);
        default: return false;
    }
}

inline bool is_class(const UniclassO200kTable& t, uint32_t c, int k) {
    if (c <= 0xFFFF) return (t.bmp[c] >> k) & 1;
    if (k < 0 || k > 4) return false;
    return in_ranges(t.range_first[k], t.range_last[k], c);
}

// Class bits of c for the five-class table.
inline uint8_t class_bits(const UniclassO200kTable& t, uint32_t c) {
    if (c <= 0xFFFF) return t.bmp[c];
    uint8_t bits = 0;
    for (int k = 0; k < 5; ++k)
        if (in_ranges(t.range_first[k], t.range_last[k], c)) bits |= static_cast<uint8_t>(1u << k);
    return bits;
}

}  // namespace fennimar
