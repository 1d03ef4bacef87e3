#pragma once
// The o200k family of scanners (variants o200k and tekken). At each position
// the first of these alternatives that matches gives the piece:
//
//   1. lower word: optional lead (a code point that is neither newline, letter
//      nor number), [upper]*[lower]+, then (o200k only) a contraction suffix;
//   2. upper word: optional lead, [upper]+[lower]*, then (o200k) a suffix;
//   3. numbers: one to three (tekken: exactly one);
//   4. an optional space, a run of "other" code points, then any run of
//      "\n", "\r" and "/";
//   5. whitespace, cut after the last newline even at the end of the text.
//
// So a word may start with capitals and go on in lower case ("XMLParser"),
// but a capital after lower-case letters starts a new piece (i | Phone).
// The lead is optional in the backtracking sense: rule 1 is tried with the
// lead, then without, before rule 2 (with, then without); this matters for a
// mark at the start of a piece, which may be a lead and is also upper and
// lower. Pieces go to the sink in order as sink(offset, length); fast paths
// handle ASCII exactly as the general path would, or hand the position over.

#include <cstddef>
#include <cstdint>

#include "scan/ascii_bytes.h"
#include "scan/char_classes.h"
#include "scan/contraction.h"
#include "scan/piece_loop.h"
#include "scan/shared_rules.h"
#include "scan/o200k_words.h"
#include "unicode/utf8.h"
#include "scan/whitespace_piece.h"
#include "unicode/uniclass.h"

namespace fennimar {

enum class O200kVariant { o200k, tekken };

namespace o200k_internal {

// A word ending at e takes a contraction suffix right after it (o200k only).
template <O200kVariant V>
inline size_t with_suffix(const uint8_t* text, size_t e, size_t len) {
    if (V == O200kVariant::o200k && e < len && text[e] == '\'') return match_contraction(text, e, len);
    return e;
}

// End of the piece at i (i < len) by the Unicode-aware rules.
template <O200kVariant V>
size_t general_piece_end(const UniclassO200kTable& t, const uint8_t* text, size_t i, size_t len) {
    uint32_t k0;
    const uint32_t c0 = utf8_decode(text, i, len, k0);
    const uint8_t b0 = classes_of(t, c0, CLASS_LETTER_NUMBER_SPACE);

    // 1 and 2. Words, with and without a lead.
    size_t e = 0;
    if (!is_newline_cp(c0) && !(b0 & (CLASS_LETTER | CLASS_NUMBER)) && i + k0 < len) {
        e = match_lower_word(t, text, i + k0, len);
        if (e == 0) e = match_lower_word(t, text, i, len);
        if (e == 0) e = match_upper_word(t, text, i + k0, len);
        if (e == 0) e = match_upper_word(t, text, i, len);
    } else {
        e = match_lower_word(t, text, i, len);
        if (e == 0) e = match_upper_word(t, text, i, len);
    }
    if (e != 0) return with_suffix<V>(text, e, len);

    // 3. Numbers.
    if (b0 & CLASS_NUMBER) return scan_rules::number_piece_end(t, text, i, k0, len, V == O200kVariant::o200k ? 3 : 1);
    // 4. Punctuation: optional space, run of others, then "\r", "\n" and "/".
    if (const size_t p = scan_rules::punctuation_piece_end(t, text, i, c0, b0, len, true)) return p;
    // 5. Whitespace (only a table that leaves a letter neither upper nor
    // lower gets here without one).
    return scan_rules::whitespace_general_end(t, text, i, k0, len, false);
}

// o200k: end of the piece at i (text[i] < 0x80) by fixed ASCII classes, or 0
// when a byte of 0x80 or more could change it (the general path decides).
inline size_t o200k_ascii_piece_end(const uint8_t* text, size_t i, size_t len) {
    const uint8_t b = text[i];
    bool fall_back = false;
    const AsciiLowerWord lower_word{text, len, fall_back};
    const AsciiUpperWord upper_word{text, len, fall_back};

    if (ascii_is_letter(b)) {
        size_t e = lower_word(i);
        if (fall_back) return 0;
        if (e == 0) e = upper_word(i);  // a letter starts one of the two words
        if (fall_back) return 0;
        return with_suffix<O200kVariant::o200k>(text, e, len);
    }
    if (ascii_is_digit(b)) {
        size_t e = i + 1;
        while (e < len && e - i < 3 && ascii_is_digit(text[e])) ++e;
        return (e - i < 3 && e < len && text[e] >= 0x80) ? 0 : e;
    }
    if (!ascii_is_newline(b) && i + 1 < len) {
        // A possible lead of a word.
        if (text[i + 1] >= 0x80) return 0;
        size_t e = lower_word(i + 1);
        if (fall_back) return 0;
        if (e == 0) e = upper_word(i + 1);
        if (fall_back) return 0;
        if (e != 0) return with_suffix<O200kVariant::o200k>(text, e, len);
    }
    // Punctuation, with an optional leading space.
    if (const size_t e = scan_rules::ascii_punctuation_piece_end(text, i, len, true); e != scan_rules::kNoAsciiPiece) {
        return e;
    }
    if (!ascii_is_space(b)) return 0;
    return scan_rules::ascii_whitespace_piece_end(text, i, len, false);
}

// tekken: only ASCII words, optionally led by a space, take a fast path.
inline size_t tekken_ascii_piece_end(const uint8_t* text, size_t i, size_t len) {
    const size_t w = (text[i] == ' ' && i + 1 < len) ? i + 1 : i;
    if (!ascii_is_letter(text[w])) return 0;
    size_t e = w;
    while (e < len && ascii_is_upper(text[e])) ++e;
    e = ascii_lower_run_end(text, e, len);
    return (e < len && text[e] >= 0x80) ? 0 : e;
}

}  // namespace o200k_internal

// Cuts text[0..len) into pieces and calls sink(offset, length) for each, in
// order. Never reads outside the text, never allocates.
template <O200kVariant V, bool kFastPaths = true, class Sink>
void scan_o200k_family(const UniclassO200kTable& table, const uint8_t* text, uint32_t len, Sink& sink) {
    using namespace o200k_internal;
    scan_piece_by_piece<kFastPaths>(
        text, len, sink,
        [](const uint8_t* t, size_t i, size_t n) {
            return V == O200kVariant::o200k ? o200k_ascii_piece_end(t, i, n) : tekken_ascii_piece_end(t, i, n);
        },
        [&table](const uint8_t* t, size_t i, size_t n) { return general_piece_end<V>(table, t, i, n); });
}

}  // namespace fennimar
