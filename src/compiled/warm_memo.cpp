#include "compiled/warm_memo.h"

#include <algorithm>
#include <vector>

#include "bpe/piece_encoder.h"

namespace fennimar {
namespace {

// The lowest ranks are the most frequent tokens; beyond these the time spent
// grows faster than what a first text gains.
constexpr uint32_t kWarmRanks = 65536;

}  // namespace

void warm_pair_memo(const Vocabulary& v) {
    std::vector<uint32_t> out;
    std::vector<uint8_t> piece;
    const uint32_t limit = std::min(v.base_count, kWarmRanks);
    for (uint32_t r = 0; r < limit; ++r) {
        const uint32_t len = v.length_of(r);
        if (len < 3) continue;
        const uint8_t* p = v.bytes_of(r);
        out.clear();
        encode_piece(v, p, len - 1, v.longest_prefix(p, len - 1), out);
    }
}

}  // namespace fennimar
