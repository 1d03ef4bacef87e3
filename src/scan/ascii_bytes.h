#pragma once
// Fixed classes of ASCII bytes for the scanners' fast paths, which must agree
// with the class tables on U+0000..U+007F: letters A-Z and a-z, digits 0-9,
// whitespace 0x09..0x0D and 0x20, and "other" for every remaining byte below
// 0x80. Bytes of 0x80 and above are in none of these classes; the fast paths
// hand such positions to the Unicode-aware general paths.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fennimar {

inline bool ascii_is_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') <= 25; }
inline bool ascii_is_upper(uint8_t b) { return static_cast<uint8_t>(b - 'A') <= 25; }
inline bool ascii_is_lower(uint8_t b) { return static_cast<uint8_t>(b - 'a') <= 25; }
inline bool ascii_is_digit(uint8_t b) { return static_cast<uint8_t>(b - '0') <= 9; }
inline bool ascii_is_space(uint8_t b) { return b == ' ' || static_cast<uint8_t>(b - 0x09) <= 4; }
inline bool ascii_is_newline(uint8_t b) { return b == '\n' || b == '\r'; }
inline bool ascii_is_other(uint8_t b) {
    return b < 0x80 && !ascii_is_letter(b) && !ascii_is_digit(b) && !ascii_is_space(b);
}

// End of the run from p (p <= len) of bytes b with ((b | kFold) - kFirst)
// at most 25 as an unsigned byte: letters (kFold 0x20, kFirst 'a'), lower
// case (0, 'a') or upper case (0, 'A'). Words are the bulk of prose, so the
// run is tested 16 bytes per step while 16 bytes remain; the loads never
// reach past len.
template <uint8_t kFold, uint8_t kFirst>
inline size_t ascii_alpha_run_end(const uint8_t* text, size_t p, size_t len) {
#if defined(__SSE2__)
    const __m128i fold = _mm_set1_epi8(static_cast<char>(kFold));
    const __m128i first = _mm_set1_epi8(static_cast<char>(kFirst));
    const __m128i span = _mm_set1_epi8(25);
    while (len - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p));
        const __m128i d = _mm_sub_epi8(_mm_or_si128(v, fold), first);
        const __m128i in_run = _mm_cmpeq_epi8(_mm_min_epu8(d, span), d);  // d <= 25, unsigned
        const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(in_run)) & 0xFFFFu;
        if (stop != 0) return p + static_cast<size_t>(__builtin_ctz(stop));
        p += 16;
    }
#endif
    while (p < len && static_cast<uint8_t>((text[p] | kFold) - kFirst) <= 25) ++p;
    return p;
}

inline size_t ascii_letter_run_end(const uint8_t* text, size_t p, size_t len) {
    return ascii_alpha_run_end<0x20, 'a'>(text, p, len);
}
inline size_t ascii_lower_run_end(const uint8_t* text, size_t p, size_t len) {
    return ascii_alpha_run_end<0, 'a'>(text, p, len);
}

}  // namespace fennimar
