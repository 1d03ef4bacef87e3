#pragma once
// Positions where a text may be cut and encoded in parts with the ids of the
// whole: count with a limit, chunking, and long str arguments transcoded a
// part at a time all rely on them.

#include <cstddef>
#include <string_view>

namespace fennimar {

// Whether every piece rule ends a piece at byte pos of text whatever follows
// the text there, and no piece before it depends on what follows:
//   - after a line feed that follows a character other than whitespace and
//     is followed by a character other than whitespace and "/" that starts a
//     piece of its own: an ASCII character, or a letter of the Latin,
//     Cyrillic, kana, CJK or Hangul blocks (no rule takes a line feed into
//     what follows it, and the whitespace rules stop at a character that is
//     not whitespace; "/" can continue a punctuation run that ends in line
//     feeds). The line feed must be a run of whitespace of its own: the GPT-2
//     rule, which has no rule for line breaks, gives a run followed by a
//     character all but its last code point ("\n\n" | "x" is "\n" "\n" "x"),
//     but keeps a run at the end of a text whole;
//   - between an ASCII letter and ASCII whitespace (no rule continues a
//     letter run into whitespace, and a run of letters is all any rule needs
//     to see of what lies before such a cut).
// Neither holds where a lead byte before pos - 1 reaches over it: the
// scanners read such bytes as one (invalid) character whose end depends on
// how many bytes follow. The characters after such a cut are starters that
// compose with nothing before them, so normalization does not cross it.
bool is_piece_safe_cut(std::string_view text, size_t pos);

// The last safe cut in (from, to], or 0 when there is none. Requires
// to < text.size(): a cut needs the character after it.
size_t last_piece_safe_cut(std::string_view text, size_t from, size_t to);

}  // namespace fennimar
