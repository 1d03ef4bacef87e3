#pragma once
// Where each token of an encoding begins in the text it was encoded from.
//
// The bytes of a text's ids, concatenated, are the bytes encoding scanned:
// the text itself, except that a normalizing encoding scans each stretch
// between special tokens in NFC. So a token's start is the running sum of
// the lengths of the tokens before it, mapped back through the stretches
// that NFC rewrote.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/tokenizer.h"
#include "unicode/nfc.h"

namespace fennimar {

// Number of bytes of one id: a base token's bytes or a special token's text;
// 0 for an id that names nothing.
size_t token_length(const Tokenizer& t, uint32_t id);

// The stretches of text that encoding rewrote by NFC, with their output
// positions counted in the concatenated bytes of the ids (special tokens
// included). allowed: the special-token texts encode_allowed recognised, or
// nullptr for an ordinary encode. Empty for an encoding that does not
// normalize or a text NFC leaves as it is.
std::vector<NfcRewrite> encoded_rewrites(const Tokenizer& t, std::string_view text, const SpecialSet* allowed);

// Maps non-decreasing positions in the encoded bytes back to the text: a
// position inside a rewritten stretch maps to the stretch's start, every
// other position moves by the growth of the rewrites before it.
class EncodedToText {
public:
    explicit EncodedToText(const std::vector<NfcRewrite>& rewrites) : rewrites_(rewrites) {}
    // Positions must come in non-decreasing order.
    size_t map(size_t encoded);
    // Whether the last mapped position fell strictly inside a rewrite.
    bool last_was_inside() const { return last_inside_; }

private:
    const std::vector<NfcRewrite>& rewrites_;
    size_t next_ = 0;  // the first rewrite that does not end at or before the last position
    bool last_inside_ = false;
};

enum class PositionUnit { bytes, code_points };

// For ids that encode_allowed(text, *allowed) (or, allowed == nullptr,
// encode_ordinary(text)) returned: where each id's bytes begin in text, as a
// byte position or a code point index (text being UTF-8; a position inside
// a character becomes that character's index). Non-decreasing.
std::vector<uint64_t> token_starts(const Tokenizer& t, std::string_view text, const std::vector<uint32_t>& ids,
                                   const SpecialSet* allowed, PositionUnit unit);

// Replaces non-decreasing byte positions of UTF-8 text by code point
// indices; a position inside a character becomes that character's index,
// the text's length in bytes its length in code points.
void byte_to_char_positions(std::string_view text, std::vector<uint64_t>& positions);

}  // namespace fennimar
