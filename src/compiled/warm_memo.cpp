#include "compiled/warm_memo.h"

#include <algorithm>
#include <vector>

#include "bpe/piece_encoder.h"

namespace fennimar {
namespace {

// The lowest ranks are the most frequent tokens; beyond these the time spent
// grows faster than what a first text gains.
constexpr uint32_t kWarmRanks = 65536;
constexpr uint32_t kCharacters = 256;  // most frequent tokens of one multi-byte character

// One whole UTF-8 character of two to four bytes.
bool one_multibyte_character(const uint8_t* p, uint32_t n) {
    const uint32_t want = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    if (want == 0 || want != n) return false;
    for (uint32_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return false;
    return true;
}

}  // namespace

void warm_pair_memo(const Vocabulary& v) {
    std::vector<uint32_t> out;
    std::vector<uint8_t> piece;
    auto encode = [&](const std::vector<uint8_t>& bytes) {
        out.clear();
        const uint32_t n = static_cast<uint32_t>(bytes.size());
        encode_piece(v, bytes.data(), n, v.longest_prefix(bytes.data(), n), out);
    };
    const uint32_t limit = std::min(v.base_count, kWarmRanks);
    std::vector<uint32_t> characters;
    for (uint32_t r = 0; r < limit; ++r) {
        const uint32_t len = v.length_of(r);
        const uint8_t* p = v.bytes_of(r);
        if (len >= 3) {  // the token less its last byte
            piece.assign(p, p + len - 1);
            encode(piece);
        }
        if (one_multibyte_character(p, len) && characters.size() < kCharacters) characters.push_back(r);
    }
    // Runs of characters that are tokens of their own (ideographs, kana):
    // every pair of the most frequent ones.
    for (uint32_t a : characters)
        for (uint32_t b : characters) {
            piece.assign(v.bytes_of(a), v.bytes_of(a) + v.length_of(a));
            piece.insert(piece.end(), v.bytes_of(b), v.bytes_of(b) + v.length_of(b));
            encode(piece);
        }
}

}  // namespace fennimar
