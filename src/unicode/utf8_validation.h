#pragma once
// Where a byte string stops being well-formed UTF-8. The encoder itself
// accepts any bytes (utf8.h decodes malformed text its own way); this check
// is for inputs that promise UTF-8, such as Arrow string arrays, whose rows
// must be refused rather than encoded as something they claim not to be.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fennimar {

// The offset of the first byte of the first ill-formed sequence in `text`
// (the position Python's UTF-8 decoder reports as the start of its error),
// or std::string_view::npos when all of it is well-formed. Well-formed means
// the Unicode standard's table of byte sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF, nothing cut off by the end.
inline size_t first_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII, eight bytes at a time: most text is mostly ASCII.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The allowed range of the second byte depends on the first; later
        // bytes are always 80..BF.
        size_t length;
        uint8_t second_low = 0x80, second_high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) second_low = 0xA0;   // overlong below U+0800
            if (b == 0xED) second_high = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) second_low = 0x90;   // overlong below U+10000
            if (b == 0xF4) second_high = 0x8F;  // above U+10FFFF
        } else {
            return i;  // a continuation byte, C0, C1 or F5..FF
        }
        if (i + 1 >= n || s[i + 1] < second_low || s[i + 1] > second_high) return i;
        for (size_t k = 2; k < length; ++k)
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i;
        i += length;
    }
    return std::string_view::npos;
}

}  // namespace fennimar
