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

}  // namespace fennimar
