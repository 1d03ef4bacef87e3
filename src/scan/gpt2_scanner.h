#pragma once
// The GPT-2 scanner (r50k_base, p50k_base and byte-level tokenizer.json files
// that keep the GPT-2 default). At each position the first of these
// alternatives that matches gives the piece:
//
//   1. an apostrophe and a lower-case contraction suffix ('s 't 're 've 'm
//      'll 'd; "'S" is none);
//   2. an optional space U+0020, then a run of letters;
//   3. an optional space, then a run of numbers (no limit on its length);
//   4. an optional space, then a run of "other" code points (no line breaks
//      after it, unlike the other scanners);
//   5. whitespace: a run that reaches the end of the text stays whole; a run
//      followed by a non-space gives all but its last code point, or its one
//      code point when it has only one. Line breaks have no rule of their own.
//
// The rule as a regular expression, for reference:
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
//
// Only U+0020 leads a word here ("\thello" is "\t" | "hello"), so a piece
// never starts with a letter that a code point before it could have taken.
// ASCII positions take fast paths that classify bytes by fixed ranges and
// either end the piece exactly as the general path would or give the
// position to it (kFastPaths = false runs the general path alone, for tests).

#include <cstddef>
#include <cstdint>

#include "scan/ascii_bytes.h"
#include "scan/char_classes.h"
#include "scan/contraction.h"
#include "scan/piece_loop.h"
#include "scan/shared_rules.h"
#include "scan/whitespace_piece.h"
#include "unicode/uniclass.h"
#include "unicode/utf8.h"

namespace fennimar {
namespace gpt2_internal {

// End of the run from p (p <= len) of code points whose classes, looked up
// for `wanted`, satisfy keep(bits).
template <class Keep>
inline size_t class_run_end(const UniclassTable& t, const uint8_t* text, size_t p, size_t len, uint8_t wanted,
                            Keep keep) {
    while (p < len) {
        uint32_t k;
        const uint32_t c = utf8_decode(text, p, len, k);
        if (!keep(classes_of(t, c, wanted))) break;
        p += k;
    }
    return p;
}

// The whitespace piece for a run [i, run.run_end): no line-break rule, and a
// run that reaches the end of the text stays whole.
inline size_t whitespace_end(WhitespaceRun run, size_t len) {
    run.after_last_newline = 0;
    return whitespace_piece_end(run, len, true);
}

// End of the piece at i (i < len) by the Unicode-aware rules.
inline size_t general_piece_end(const UniclassTable& t, const uint8_t* text, size_t i, size_t len) {
    if (text[i] == '\'') {
        const size_t e = match_lower_contraction(text, i, len);
        if (e > i) return e;
    }
    uint32_t k0;
    const uint32_t c0 = utf8_decode(text, i, len, k0);
    // The optional space of rules 2 to 4: the class that decides is that of
    // the code point after it, and the run starts there.
    size_t s = i, ks = k0;
    uint8_t bits = classes_of(t, c0, CLASS_LETTER_NUMBER_SPACE);
    if (c0 == ' ' && i + 1 < len) {
        uint32_t k1;
        const uint32_t c1 = utf8_decode(text, i + 1, len, k1);
        const uint8_t b1 = classes_of(t, c1, CLASS_LETTER_NUMBER_SPACE);
        if (!(b1 & CLASS_SPACE)) {
            s = i + 1;
            ks = k1;
            bits = b1;
        }
    }
    if (bits & CLASS_LETTER)
        return class_run_end(t, text, s + ks, len, CLASS_LETTER, [](uint8_t b) { return (b & CLASS_LETTER) != 0; });
    if (bits & CLASS_NUMBER)
        return class_run_end(t, text, s + ks, len, CLASS_NUMBER, [](uint8_t b) { return (b & CLASS_NUMBER) != 0; });
    if (is_other_class(bits))
        return class_run_end(t, text, s + ks, len, CLASS_LETTER_NUMBER_SPACE, is_other_class);
    // c0 is whitespace (a space followed by a space, or any other one).
    const WhitespaceRun run = scan_rules::whitespace_run_at(t, text, i, len);
    // A consistent table leaves no code point unclassified; with one that
    // does, the code point still becomes a piece so that the scan goes on.
    if (run.count == 0) return i + k0;
    return whitespace_end(run, len);
}

// End of the piece at i (text[i] < 0x80) by fixed ASCII classes, or 0 when
// the decision depends on a byte of 0x80 or more (the general path decides).
inline size_t ascii_piece_end(const uint8_t* text, size_t i, size_t len) {
    const uint8_t b = text[i];
    if (b == '\'') {
        const size_t e = match_lower_contraction(text, i, len);
        if (e > i) return e;
    }
    size_t s = i;
    if (b == ' ' && i + 1 < len) {
        if (text[i + 1] >= 0x80) return 0;  // U+00A0 and the like are spaces, é is a letter
        if (!ascii_is_space(text[i + 1])) s = i + 1;
    }
    const uint8_t c = text[s];
    size_t e = s + 1;
    if (ascii_is_letter(c)) {
        e = ascii_letter_run_end(text, e, len);
    } else if (ascii_is_digit(c)) {
        while (e < len && ascii_is_digit(text[e])) ++e;
    } else if (ascii_is_other(c)) {
        while (e < len && ascii_is_other(text[e])) ++e;
    } else {
        WhitespaceRun run{i, 0, i, 0};
        while (run.run_end < len && ascii_is_space(text[run.run_end])) ++run.run_end;
        e = run.run_end;
        run.count = run.run_end - i;
        run.last_start = run.run_end - 1;
        if (e < len && text[e] >= 0x80) return 0;
        return whitespace_end(run, len);
    }
    return (e < len && text[e] >= 0x80) ? 0 : e;  // the run may go on past ASCII
}

}  // namespace gpt2_internal

// Cuts text[0..len) into pieces and calls sink(offset, length) for each, in
// order. Never reads outside the text, never allocates.
template <bool kFastPaths = true, class Sink>
void scan_gpt2(const UniclassTable& table, const uint8_t* text, uint32_t len, Sink& sink) {
    using namespace gpt2_internal;
    scan_piece_by_piece<kFastPaths>(
        text, len, sink, [](const uint8_t* t, size_t i, size_t n) { return ascii_piece_end(t, i, n); },
        [&table](const uint8_t* t, size_t i, size_t n) { return general_piece_end(table, t, i, n); });
}

}  // namespace fennimar
