#pragma once
// The two word alternatives of the o200k family, without their optional lead:
//
//   lower word: [upper]* [lower]+     ("Hello", "XMLParser", "world")
//   upper word: [upper]+ [lower]*     ("WORLD", and words the first misses)
//
// upper = Lu Lt Lm Lo and marks, lower = Ll Lm Lo and marks, so modifier
// letters, other letters (CJK) and marks are both. Each returns the end a
// backtracking regular-expression matcher would give, or 0 for no match (a
// match always ends after its start, so 0 is never a real end). ASCII A-Z
// count as upper and a-z as lower by a byte test; other ASCII bytes end a run.

#include <cstddef>
#include <cstdint>

#include "scan/ascii_bytes.h"
#include "scan/char_classes.h"
#include "unicode/utf8.h"
#include "unicode/uniclass.h"

namespace fennimar {

namespace o200k_internal {

// Scans the run of code points of class `cls` (CLASS_UPPER or CLASS_LOWER)
// from p. When last_also_lower is given, it receives the end of the last code
// point of the run that is also lower (unchanged when there is none).
inline size_t case_run_end(const UniclassO200kTable& t, const uint8_t* text, size_t p, size_t len, uint8_t cls,
                           size_t* last_also_lower) {
    while (p < len) {
        const uint8_t b = text[p];
        if (b < 0x80) {
            if (cls == CLASS_UPPER ? !ascii_is_upper(b) : !ascii_is_lower(b)) break;
            ++p;
            continue;
        }
        uint32_t k;
        const uint32_t c = utf8_decode(text, p, len, k);
        const uint8_t bits = classes_of(t, c, last_also_lower ? (cls | CLASS_LOWER) : cls);
        if (!(bits & cls)) break;
        p += k;
        if (last_also_lower && (bits & CLASS_LOWER)) *last_also_lower = p;
    }
    return p;
}

}  // namespace o200k_internal

// [upper]*[lower]+ at s: the longest upper run, then the lower run after it.
// If that lower run is empty, the matcher gives back upper code points until
// one that is also lower ends the match ("中A " matches 中), and fails when
// the upper run holds none.
inline size_t match_lower_word(const UniclassO200kTable& t, const uint8_t* text, size_t s, size_t len) {
    if (s >= len) return 0;
    size_t last_lower = 0;
    const size_t u = o200k_internal::case_run_end(t, text, s, len, CLASS_UPPER, &last_lower);
    const size_t e = o200k_internal::case_run_end(t, text, u, len, CLASS_LOWER, nullptr);
    return e > u ? e : last_lower;
}

// [upper]+[lower]* at s.
inline size_t match_upper_word(const UniclassO200kTable& t, const uint8_t* text, size_t s, size_t len) {
    if (s >= len) return 0;
    const size_t u = o200k_internal::case_run_end(t, text, s, len, CLASS_UPPER, nullptr);
    if (u == s) return 0;
    return o200k_internal::case_run_end(t, text, u, len, CLASS_LOWER, nullptr);
}

// ASCII-only versions for the fast path. They set `fall_back` when the answer
// would depend on a byte of 0x80 or more (a non-ASCII letter or mark could
// continue the run); the caller clears it before each position. The byte at
// pos is below 0x80.
struct AsciiLowerWord {
    const uint8_t* const& text;
    const size_t& len;
    bool& fall_back;

    size_t operator()(size_t pos) const {
        size_t p = pos;
        while (p < len && ascii_is_upper(text[p])) ++p;
        if (p < len && text[p] >= 0x80) {
            fall_back = true;
            return 0;
        }
        const size_t e = ascii_lower_run_end(text, p, len);
        if (e == p) return 0;  // ASCII capitals are not lower: nothing to give back
        if (e < len && text[e] >= 0x80) {
            fall_back = true;
            return 0;
        }
        return e;
    }
};

struct AsciiUpperWord {
    const uint8_t* const& text;
    const size_t& len;
    bool& fall_back;

    size_t operator()(size_t pos) const {
        size_t p = pos;
        while (p < len && ascii_is_upper(text[p])) ++p;
        if (p == pos) return 0;
        p = ascii_lower_run_end(text, p, len);
        if (p < len && text[p] >= 0x80) {
            fall_back = true;
            return 0;
        }
        return p;
    }
};

}  // namespace fennimar
