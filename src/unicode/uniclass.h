#pragma once
// Character class tables read from "uniclass.bin" (three classes) and
// "uniclass_o200k.bin" (five classes). Code points up to U+FFFF are answered
// by one byte of a 64 KiB bitmap that carries every class at once; code
// points above by a binary search over the class's ranges.

#include <array>
#include <cstdint>
#include <vector>

namespace fennimar {

constexpr uint8_t CLASS_LETTER = 0x01;  // \p{L}
constexpr uint8_t CLASS_NUMBER = 0x02;  // \p{N}
constexpr uint8_t CLASS_SPACE = 0x04;   // \s (White_Space)
constexpr uint8_t CLASS_UPPER = 0x08;   // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}], five-class only
constexpr uint8_t CLASS_LOWER = 0x10;   // [\p{Ll}\p{Lm}\p{Lo}\p{M}], five-class only

struct UniclassTable {
    std::vector<uint32_t> letter_first, letter_last;
    std::vector<uint32_t> number_first, number_last;
    std::vector<uint32_t> space_first, space_last;
    std::vector<uint8_t> bmp;  // 65536 entries once loaded
};

struct UniclassO200kTable {
    std::array<std::vector<uint32_t>, 5> range_first;
    std::array<std::vector<uint32_t>, 5> range_last;
    std::vector<uint8_t> bmp;  // 65536 entries once loaded
};

UniclassTable load_uniclass(const char* path);
UniclassO200kTable load_uniclass_o200k(const char* path);

// True when c lies in one of the sorted, disjoint ranges [first[i], last[i]].
inline bool in_ranges(const std::vector<uint32_t>& first, const std::vector<uint32_t>& last, uint32_t c) {
    int32_t lo = 0, hi = static_cast<int32_t>(first.size()) - 1;
    while (hi >= lo) {
        int32_t mid = (lo + hi) >> 1;
        if (c < first[mid]) hi = mid - 1;
        else if (last[mid] >= c) return true;
        else lo = mid + 1;
    }
    return false;
}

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
