#pragma once
// MergeTables: the merge order of a vocabulary, in the form the piece encoder
// needs to decide whether two tokens may stand next to each other.
//
// Every token of two or more bytes is built by one merge (left, right) of two
// lower-ranked tokens, and a lower rank merges first. Instead of replaying
// merges, the encoder walks a piece taking the longest token that fits and
// asks is_valid_pair() for each adjacent pair: a pair (a, b) is invalid when
// some token ranked below the merges that built a and b straddles their
// boundary -- that token would have been merged first, so a and b could
// never both survive. The tables:
//   - split_table[r]: the merge (left, right) that builds r, or (r, r) when r
//     is a single byte or no merge of lower-ranked tokens builds it. Walking
//     it undoes merges without recursion.
//   - pair_table: the inverse of split_table, (left, right) -> r, to ask
//     "do these two tokens merge, and at which rank?".
//   - prefix_rank[r]: the longest proper prefix of r that is a token. The
//     split search walks it, and the backtracking encoder uses it to try the
//     next shorter token at a position.
//   - pair_memo: a lossy memo of pair results, 2^20 16-bit words (2 MiB). A
//     word holds a tag that, together with the slot number, identifies the
//     pair exactly (the key mixing is invertible), so a hit is never another
//     pair's answer. Slots are read and written whole with relaxed atomics;
//     a slot overwritten by another thread only costs a recomputation. While
//     every rank fits in 17 bits the key is a << 17 | b (34 bits: a 14-bit
//     tag, a used bit and the result). Larger vocabularies key it by
//     a * base_count + b, which fits 35 bits (a 15-bit tag stored plus one,
//     so that 0 stays the empty word, and the result) while a is below
//     memo_left_limit; pairs beyond it skip the memo (see wide_ranks).

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bpe/pair_memo.h"
#include "base/table.h"
#include "vocab/packed_trie.h"
#include "vocab/rank.h"

namespace fennimar {

// The two tokens whose merge builds a token; (r, r) when there is none.
struct RankPair {
    uint32_t left;
    uint32_t right;
};

class MergeTables {
public:
    static constexpr uint32_t kMemoSlots = 1u << 20;
    static constexpr uint32_t kNarrowRankLimit = 131072;  // ranks below fit in 17 bits

    Table<uint32_t> prefix_rank;  // per rank: longest proper prefix token, or kNoRank
    Table<RankPair> split_table;  // per rank: the merge that builds it, or (r, r)
    // ((left << 18 | right) + 1) << 19 | merged rank; 0 = empty slot.
    Table<uint64_t> pair_table;
    uint32_t pair_table_mask = 0;
    // base_count > 131072: the memo key is a * base_count + b. It fits the
    // memo's 35 bits while a < memo_left_limit (2^35 / base_count: 171,798
    // for o200k_base, every rank for qwen3); a pair whose left token ranks
    // above, one of the rarest tokens, skips the memo (1.5-2.3% of
    // o200k_base's pairs on the corpus texts). A memo of 32-bit words would
    // hold every pair, but at 4 MiB it costs more cache misses on every
    // token than those pairs' pair tests cost.
    bool wide_ranks = false;
    uint32_t memo_rank_count = 0;  // base_count: the radix of the wide key
    uint32_t memo_left_limit = 0;  // wide ranks: left ranks the memo holds
    // Tokens the merge loop can only produce as a whole piece: two or more
    // bytes, every byte a one-byte token, and no split into two lower-ranked
    // tokens that are themselves buildable and may stand together. (Some
    // vocabularies extended after training have such tokens: llama3 has 540,
    // for example "\xe3\x81\x97\xe3\x81\xaa\xe3\x81\x84"; cl100k, o200k and
    // qwen3 have none.) A pair with one of them is never valid, and they are
    // kept out of every split, so inside a longer piece the encoder spells
    // their bytes with other tokens, as the merge loop does.
    Table<uint8_t> piece_only;
    // Whether any token is piece_only. Most vocabularies have none, and the
    // pair test then skips the two loads of its flags (a cache line each).
    bool has_piece_only = false;
    // The pair-validity memo: the only memory written while encoding.
    mutable PairMemo<uint16_t> pair_memo;

    // Whether tokens a and b may be adjacent in an encoding. Memo first, then
    // the computation (which records its result in the memo).
    bool is_valid_pair(uint32_t a, uint32_t b) const;

    // One bit per hash of a (left, right) key in pair_table, 16 bits per
    // rank: a clear bit proves the pair absent. Most lookups of the pair
    // test are for absent pairs, and this table stays in the core's cache
    // where pair_table (4-8x larger, probed at random) does not.
    Table<uint64_t> pair_filter;
    uint32_t pair_filter_shift = 64;  // 64 - log2(number of bits)

    static uint64_t filter_hash(uint64_t k) { return (k + 1) * 0xD6E8FEB86659FD93ull; }

    // The rank that merging (left, right) builds, or kNoRank.
    uint32_t merged_rank(uint32_t left, uint32_t right) const {
        const uint64_t k = uint64_t{left} << 18 | right;
        const uint64_t bit = filter_hash(k) >> pair_filter_shift;
        if (!((pair_filter[bit >> 6] >> (bit & 63)) & 1)) return kNoRank;
        const uint64_t want = (k + 1) << 19;
        for (uint32_t slot = fib_slot(k, pair_table_mask);; slot = (slot + 1) & pair_table_mask) {
            const uint64_t w = pair_table[slot];
            if (w == 0) return kNoRank;
            if ((w & ~uint64_t{0x7FFFF}) == want) return static_cast<uint32_t>(w & 0x7FFFF);
        }
    }

    // Builds prefix_rank, split_table and pair_table in rank order, then an
    // empty memo. The pair tests of the build bypass the memo: their results
    // were computed against unfinished tables and must not survive, and
    // skipping it saves a 2-4 MiB table of cache misses and a clearing pass.
    // `path` is the per-byte node list from PackedTrie::build_byte_trie.
    void build(const PackedTrie& trie, const uint8_t* token_bytes, const uint32_t* token_offsets,
               const uint8_t* token_lengths, uint32_t count,
               const std::unordered_map<std::string, uint32_t>& rank_of_bytes, const std::vector<uint32_t>& path);
    void clear_memo();
    // Sets wide_ranks and the wide key's radix and limit for base_count ranks.
    void set_rank_count(uint32_t count);

    // Before a long text: the memo moves to huge pages, once (see PairMemo).
    void move_memo_to_huge_pages() const { pair_memo.move_to_huge_pages(); }

private:
    // The pair test without the memo.
    bool pair_is_valid(uint32_t a, uint32_t b) const;
    // The pair test after a memo miss; records the result in the memo slot
    // the probe found.
    bool compute_pair(uint32_t a, uint32_t b, uint32_t slot, uint32_t pattern) const;
};

// ---- the memo (inline: one probe per token in the greedy walk) ----

namespace internal {

// Slot and pattern (the entry without its result bit; never 0) of a pair in
// the memo; pattern 0: the pair skips the memo.
struct MemoProbe {
    uint32_t slot;
    uint32_t pattern;
};

// Ranks below 2^17: key a << 17 | b, 20 slot bits, 14 tag bits and a used bit.
inline MemoProbe memo16_probe(uint32_t a, uint32_t b) {
    const uint64_t k = uint64_t{a} << 17 | b;
    const uint64_t x = k ^ (k >> 17);
    const uint64_t c = (x * 0x17F4A7C15ull) & ((uint64_t{1} << 34) - 1);
    const uint64_t d = c ^ (c >> 17);
    return {static_cast<uint32_t>(d >> 14), 0x8000u | static_cast<uint32_t>(d & 0x3FFF) << 1};
}

// Larger vocabularies, a < 2^35 / count: key a * count + b, 20 slot bits and
// a 15-bit tag stored plus one. The top tag has no room that way: its pairs,
// one in 32768, skip the memo.
inline MemoProbe memo35_probe(uint32_t a, uint32_t b, uint32_t count) {
    const uint64_t k = uint64_t{a} * count + b;
    const uint64_t x = k ^ (k >> 17);
    const uint64_t c = (x * kHashMultiplier36) & ((uint64_t{1} << 35) - 1);
    const uint64_t d = c ^ (c >> 17);
    const uint32_t tag = static_cast<uint32_t>(d & 0x7FFF);
    return {static_cast<uint32_t>(d >> 15), tag == 0x7FFF ? 0u : (tag + 1) << 1};
}

}  // namespace internal

inline bool MergeTables::is_valid_pair(uint32_t a, uint32_t b) const {
    internal::MemoProbe m;
    if (!wide_ranks) {
        m = internal::memo16_probe(a, b);
    } else {
        if (a >= memo_left_limit) return pair_is_valid(a, b);
        m = internal::memo35_probe(a, b, memo_rank_count);
        if (m.pattern == 0) return pair_is_valid(a, b);
    }
    const uint32_t e = pair_memo[m.slot].load(std::memory_order_relaxed);
    if ((e & ~1u) == m.pattern) return e & 1u;
    return compute_pair(a, b, m.slot, m.pattern);
}

}  // namespace fennimar
