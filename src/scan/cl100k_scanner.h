#pragma once
// The cl100k family of scanners (variants cl100k, llama3 and qwen). At each
// position the first of these alternatives that matches gives the piece:
//
//   1. an apostrophe and a contraction suffix ('s 't 'm 'd 'll 're 've);
//   2. a run of letters, optionally led by one code point that is neither a
//      newline, a letter nor a number (" world", "\thello", ".hello");
//   3. one to three numbers (qwen: exactly one);
//   4. an optional space, a run of "other" code points, then any newlines;
//   5. whitespace (see whitespace_piece.h).
//
// Pieces tile the text and go to the sink in order as sink(offset, length).
// ASCII positions take fast paths that classify bytes by fixed ranges; a fast
// path either ends the piece exactly as the general path would or gives the
// position to the general path. The general path alone (kFastPaths = false)
// exists so that tests can check the two agree.

#include <cstddef>
#include <cstdint>

#include "scan/ascii_bytes.h"
#include "scan/char_classes.h"
#include "scan/contraction.h"
#include "scan/piece_loop.h"
#include "scan/shared_rules.h"
#include "unicode/utf8.h"
#include "scan/whitespace_piece.h"
#include "unicode/uniclass.h"

namespace fennimar {

enum class Cl100kVariant { cl100k, llama3, qwen };

namespace cl100k_internal {

// End of the run of letters from p (p <= len).
inline size_t letter_run_end(const UniclassTable& t, const uint8_t* text, size_t p, size_t len) {
    while (p < len) {
        const uint8_t b = text[p];
        if (b < 0x80) {
            if (!ascii_is_letter(b)) break;
            ++p;
            continue;
        }
        uint32_t k;
        const uint32_t c = utf8_decode(text, p, len, k);
        if (!(classes_of(t, c, CLASS_LETTER) & CLASS_LETTER)) break;
        p += k;
    }
    return p;
}

// End of the piece at i (i < len) by the Unicode-aware rules.
template <Cl100kVariant V>
size_t general_piece_end(const UniclassTable& t, const uint8_t* text, size_t i, size_t len) {
    uint32_t k0;
    const uint32_t c0 = utf8_decode(text, i, len, k0);
    const uint8_t b0 = classes_of(t, c0, CLASS_LETTER_NUMBER_SPACE);

    // 1. Contraction.
    if (c0 == '\'') {
        const size_t e = match_contraction(text, i, len);
        if (e > i) return e;
    }
    // 2. Word.
    if (b0 & CLASS_LETTER) return letter_run_end(t, text, i + k0, len);
    // 2'. Word led by one code point that is neither newline, letter nor number.
    if (!is_newline_cp(c0) && !(b0 & CLASS_NUMBER) && i + k0 < len) {
        uint32_t k1;
        const uint32_t c1 = utf8_decode(text, i + k0, len, k1);
        if (classes_of(t, c1, CLASS_LETTER) & CLASS_LETTER) return letter_run_end(t, text, i + k0 + k1, len);
    }
    // 3. Number.
    if (b0 & CLASS_NUMBER) return scan_rules::number_piece_end(t, text, i, k0, len, V == Cl100kVariant::qwen ? 1 : 3);
    // 4. Punctuation: optional space, run of others, then newlines.
    if (const size_t e = scan_rules::punctuation_piece_end(t, text, i, c0, b0, len, false)) return e;
    // 5. Whitespace.
    return scan_rules::whitespace_general_end(t, text, i, k0, len, V == Cl100kVariant::cl100k);
}

// End of the piece at i (text[i] < 0x80) by fixed ASCII classes, or 0 when
// the decision depends on a byte of 0x80 or more (the general path decides).
template <Cl100kVariant V>
inline size_t ascii_piece_end(const uint8_t* text, size_t i, size_t len) {
    const uint8_t b = text[i];
    if (ascii_is_letter(b)) {
        const size_t e = ascii_letter_run_end(text, i + 1, len);
        return (e < len && text[e] >= 0x80) ? 0 : e;  // a non-ASCII letter may go on
    }
    if (ascii_is_digit(b)) {
        if (V == Cl100kVariant::qwen) return i + 1;
        size_t e = i + 1;
        while (e < len && e - i < 3 && ascii_is_digit(text[e])) ++e;
        return (e - i < 3 && e < len && text[e] >= 0x80) ? 0 : e;  // U+0663 and the like are numbers
    }
    if (b == '\'') {
        const size_t e = match_contraction(text, i, len);
        if (e > i) return e;
    }
    // A word led by this byte.
    if (!ascii_is_newline(b) && i + 1 < len && ascii_is_letter(text[i + 1])) {
        const size_t e = ascii_letter_run_end(text, i + 2, len);
        return (e < len && text[e] >= 0x80) ? 0 : e;
    }
    // Punctuation, with an optional leading space.
    if (const size_t e = scan_rules::ascii_punctuation_piece_end(text, i, len, false); e != scan_rules::kNoAsciiPiece) {
        return e;
    }
    if (!ascii_is_space(b)) return 0;
    return scan_rules::ascii_whitespace_piece_end(text, i, len, V == Cl100kVariant::cl100k);
}

}  // namespace cl100k_internal

// Cuts text[0..len) into pieces and calls sink(offset, length) for each, in
// order. Never reads outside the text, never allocates.
template <Cl100kVariant V, bool kFastPaths = true, class Sink>
void scan_cl100k_family(const UniclassTable& table, const uint8_t* text, uint32_t len, Sink& sink) {
    using namespace cl100k_internal;
    scan_piece_by_piece<kFastPaths>(
        text, len, sink, [](const uint8_t* t, size_t i, size_t n) { return ascii_piece_end<V>(t, i, n); },
        [&table](const uint8_t* t, size_t i, size_t n) { return general_piece_end<V>(table, t, i, n); });
}

}  // namespace fennimar
