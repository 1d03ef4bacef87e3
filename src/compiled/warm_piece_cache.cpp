#include "compiled/warm_piece_cache.h"

#include <vector>

#include "scan/piece_handoff.h"
#include "scan/scan_pieces.h"

namespace fennimar {
namespace {

// Candidates per slot: enough that nearly every slot holds one of them,
// with the lowest ranks winning the collisions.
constexpr uint32_t kCandidatesPerSlot = 2;

// Counts the pieces a scanner finds and the length of the first.
struct PieceCounter {
    uint32_t pieces = 0;
    uint32_t first_length = 0;
    void operator()(uint32_t, uint32_t length) {
        if (pieces++ == 0) first_length = length;
    }
};

}  // namespace

void warm_piece_cache(Tokenizer& t) {
    Vocabulary& v = t.vocab;
    std::vector<uint32_t> candidates;
    for (uint32_t r = 0; r < v.base_count && candidates.size() < kCandidatesPerSlot * PieceCache::kSlots; ++r) {
        const uint32_t n = v.length_of(r);
        if (n > PieceCache::kMaxPieceBytes) continue;
        PieceCounter pieces;
        scan_pieces(t.uniclass, t.uniclass_o200k, t.scan_o200k, t.scan_llama3, t.scan_qwen, t.scan_tekken,
                    v.bytes_of(r), n, pieces);
        if (pieces.pieces == 1 && pieces.first_length == n) candidates.push_back(r);
    }
    std::vector<PieceCache::Entry> seed(PieceCache::kSlots);  // zeroed: every slot empty
    std::vector<uint32_t> ranks;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const uint8_t* p = v.bytes_of(*it);
        const uint32_t n = v.length_of(*it);
        ranks.clear();
        encode_piece_by_route(v, p, n, ranks);
        if (ranks.size() > PieceCache::kMaxRanks) continue;
        const PieceCache::Key key = PieceCache::key_of(p, n, n);
        PieceCache::store(seed[PieceCache::slot_index(key)], key, ranks.data(), static_cast<uint32_t>(ranks.size()));
    }
    v.piece_cache_seed = std::move(seed);
}

}  // namespace fennimar
