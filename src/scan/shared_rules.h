#pragma once
// The rules that both scanner families share: numbers, punctuation and
// whitespace on the general path, punctuation and whitespace on the ASCII
// fast paths. The families differ only in the number limit,
// in whether "/" joins the line breaks after punctuation, and in whether a
// run of whitespace that reaches the end of the text stays whole.

#include <cstddef>
#include <cstdint>

#include "scan/ascii_bytes.h"
#include "scan/char_classes.h"
#include "scan/whitespace_piece.h"
#include "unicode/utf8.h"

namespace fennimar {
namespace scan_rules {

// The piece of numbers from i (whose code point, k0 bytes long, is a
// number): at most max_numbers code points.
template <class Table>
size_t number_piece_end(const Table& t, const uint8_t* text, size_t i, size_t k0, size_t len, int max_numbers) {
    size_t e = i + k0;
    for (int taken = 1; taken < max_numbers && e < len; ++taken) {
        uint32_t k;
        const uint32_t c = utf8_decode(text, e, len, k);
        if (!(classes_of(t, c, CLASS_NUMBER) & CLASS_NUMBER)) break;
        e += k;
    }
    return e;
}

// The punctuation piece at i: an optional space, a run of other code points,
// then line breaks (and "/" when slash_tail). Returns 0 when there is none.
template <class Table>
size_t punctuation_piece_end(const Table& t, const uint8_t* text, size_t i, uint32_t c0, uint8_t b0, size_t len,
                             bool slash_tail) {
    size_t s = i;
    bool other_at_s = is_other_class(b0);
    if (c0 == ' ' && i + 1 < len) {
        uint32_t k1;
        const uint32_t c1 = utf8_decode(text, i + 1, len, k1);
        if (is_other_class(classes_of(t, c1, CLASS_LETTER_NUMBER_SPACE))) {
            s = i + 1;
            other_at_s = true;
        }
    }
    if (!other_at_s) return 0;
    size_t e = s;
    while (e < len) {
        uint32_t k;
        const uint32_t c = utf8_decode(text, e, len, k);
        if (!is_other_class(classes_of(t, c, CLASS_LETTER_NUMBER_SPACE))) break;
        e += k;
    }
    while (e < len && (ascii_is_newline(text[e]) || (slash_tail && text[e] == '/'))) ++e;
    return e;
}

// The run of whitespace code points from i (count 0 when there is none).
template <class Table>
WhitespaceRun whitespace_run_at(const Table& t, const uint8_t* text, size_t i, size_t len) {
    WhitespaceRun run{i, 0, i, 0};
    while (run.run_end < len) {
        uint32_t k;
        const uint32_t c = utf8_decode(text, run.run_end, len, k);
        if (!(classes_of(t, c, CLASS_SPACE) & CLASS_SPACE)) break;
        run.last_start = run.run_end;
        run.run_end += k;
        ++run.count;
        if (is_newline_cp(c)) run.after_last_newline = run.run_end;
    }
    return run;
}

// The whitespace piece at i (k0 the length of its code point).
template <class Table>
size_t whitespace_general_end(const Table& t, const uint8_t* text, size_t i, size_t k0, size_t len,
                              bool keep_final_run) {
    const WhitespaceRun run = whitespace_run_at(t, text, i, len);
    // A consistent table leaves no code point unclassified; with one that
    // does, the code point still becomes a piece so that the scan goes on.
    if (run.count == 0) return i + k0;
    return whitespace_piece_end(run, len, keep_final_run);
}

// ---- ASCII fast paths (text[i] < 0x80; 0 means a byte of 0x80 or more
// decides, and the general path must) ----

constexpr size_t kNoAsciiPiece = ~size_t{0};

// The punctuation piece at i by ASCII classes: an optional space, a run of
// other bytes, then line breaks (and "/" when slash_tail). kNoAsciiPiece when
// no other byte is there.
inline size_t ascii_punctuation_piece_end(const uint8_t* text, size_t i, size_t len, bool slash_tail) {
    const size_t s = text[i] == ' ' ? i + 1 : i;
    if (s >= len) return kNoAsciiPiece;
    size_t e = s;
    while (e < len && ascii_is_other(text[e])) ++e;
    if (e == s) return kNoAsciiPiece;
    if (e == len) return len;
    if (text[e] >= 0x80) return 0;
    while (e < len && (ascii_is_newline(text[e]) || (slash_tail && text[e] == '/'))) ++e;
    return e;
}

// The whitespace piece at i (text[i] is an ASCII space): every code point of
// the run is one byte. 0 when the run stops at a byte of 0x80 or more
// (U+00A0 and others are spaces too).
inline size_t ascii_whitespace_piece_end(const uint8_t* text, size_t i, size_t len, bool keep_final_run) {
    WhitespaceRun run{i, 0, i, 0};
    while (run.run_end < len && ascii_is_space(text[run.run_end])) {
        if (ascii_is_newline(text[run.run_end])) run.after_last_newline = run.run_end + 1;
        ++run.run_end;
    }
    if (run.run_end < len && text[run.run_end] >= 0x80) return 0;
    run.count = run.run_end - i;
    run.last_start = run.run_end - 1;
    return whitespace_piece_end(run, len, keep_final_run);
}

}  // namespace scan_rules
}  // namespace fennimar
