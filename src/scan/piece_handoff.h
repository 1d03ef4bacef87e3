#pragma once
// How a piece found by a scanner reaches the piece encoders.

#include <cstdint>
#include <vector>

#include "bpe/merge_loop.h"
#include "bpe/piece_encoder.h"
#include "vocab/vocabulary.h"

namespace fennimar {

// Pieces that begin with a three-byte UTF-8 character (most CJK text) go to
// the encoder built for them; the test looks at the first three bytes only.
inline bool starts_with_three_byte_char(const uint8_t* p, uint32_t n) {
    return n >= 3 && (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
}

// The scanners' sink in production: encodes each piece as soon as it is
// found and appends its ranks to `out`.
class EncodingSink {
public:
    EncodingSink(const Vocabulary& vocab, const uint8_t* text, std::vector<uint32_t>& out)
        : vocab_(vocab), text_(text), out_(out) {}

    void operator()(uint32_t offset, uint32_t length) {
        const uint8_t* p = text_ + offset;
        if (vocab_.use_merge_loop) {
            encode_piece_merge_loop(vocab_, p, length, out_);
        } else if (starts_with_three_byte_char(p, length)) {
            encode_piece_utf8(vocab_, p, length, out_);
        } else {
            encode_piece(vocab_, p, length, vocab_.longest_prefix(p, length), out_);
        }
    }

private:
    const Vocabulary& vocab_;
    const uint8_t* text_;
    std::vector<uint32_t>& out_;
};

}  // namespace fennimar
