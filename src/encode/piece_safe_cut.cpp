#include "encode/piece_safe_cut.h"

#include <cstdint>

namespace fennimar {
namespace {

inline bool is_ascii_space(uint8_t b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
inline bool is_ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }

// How many bytes the scanners read for a character that starts with `lead`.
inline size_t sequence_length(uint8_t lead) {
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 1;
}

// No lead byte in the three bytes before text[at] takes it as a continuation.
bool is_read_alone(std::string_view text, size_t at) {
    for (size_t k = at >= 3 ? at - 3 : 0; k < at; ++k)
        if (k + sequence_length(static_cast<uint8_t>(text[k])) > at) return false;
    return true;
}

// The code point of the well-formed two- or three-byte character at text[at],
// or 0.
uint32_t multibyte_char_at(std::string_view text, size_t at) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    const size_t n = sequence_length(b(0));
    if (n < 2 || n > 3 || at + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    const uint32_t c = n == 2 ? (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu)
                              : (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    return c >= (n == 2 ? 0x80u : 0x800u) ? c : 0;  // overlong forms are not characters
}

// White_Space, as the scanners' class tables have it.
bool is_white_space(uint32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the code point the scanners read just before text[at] (at >= 1)
// is certainly not whitespace. It starts at the last byte before `at` that no
// lead byte before it takes (a byte read alone starts a code point); a lone
// byte of 0x80 or more reads as the Latin-1 character of its value.
bool follows_non_space(std::string_view text, size_t at) {
    for (size_t k = at; k-- > (at >= 4 ? at - 4 : 0);) {
        if (!is_read_alone(text, k)) continue;
        const auto lead = static_cast<uint8_t>(text[k]);
        const size_t n = sequence_length(lead);
        if (k + n != at) return false;
        static constexpr uint8_t kLeadMask[] = {0, 0xFF, 0x1F, 0x0F, 0x07};
        uint32_t c = lead & kLeadMask[n];
        for (size_t i = 1; i < n; ++i) c = c << 6 | (static_cast<uint8_t>(text[k + i]) & 0x3Fu);
        return !is_white_space(c);
    }
    return false;
}

// Letters (and a few symbols) that are not whitespace, not combining marks,
// and compose with nothing before them: Latin-1 and Latin Extended-A/B,
// Cyrillic less its combining marks, hiragana and katakana less the voicing
// marks, CJK unified ideographs (with extension A), Hangul syllables.
bool starts_piece_after_line_feed(uint32_t c) {
    return (c >= 0x00C0 && c <= 0x024F) || (c >= 0x0400 && c <= 0x0482) || (c >= 0x048A && c <= 0x04FF) ||
           (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}

}  // namespace

bool is_piece_safe_cut(std::string_view text, size_t pos) {
    if (pos == 0 || pos >= text.size()) return false;
    const auto before = static_cast<uint8_t>(text[pos - 1]), at = static_cast<uint8_t>(text[pos]);
    if (before == '\n') {
        if (!is_read_alone(text, pos - 1) || !follows_non_space(text, pos - 1)) return false;
        if (at < 0x80) return at != '/' && !is_ascii_space(at);
        return starts_piece_after_line_feed(multibyte_char_at(text, pos));
    }
    return is_ascii_letter(before) && is_ascii_space(at) && is_read_alone(text, pos - 1);
}

size_t last_piece_safe_cut(std::string_view text, size_t from, size_t to) {
    for (size_t pos = to; pos > from; --pos)
        if (is_piece_safe_cut(text, pos)) return pos;
    return 0;
}

}  // namespace fennimar
