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
//   - pair_memo: a lossy memo of pair results, sized to the core's L2 cache
//     (see default_memo_bucket_bits). Each 64-bit word is a bucket of three
//     entries, newest first; an entry holds a tag that, together with the
//     bucket number, identifies the pair exactly (the key mixing is
//     invertible), so a hit is never another pair's answer. Buckets are read
//     and written whole with relaxed atomics; a bucket overwritten by
//     another thread only costs a recomputation. Three entries of 21 bits
//     in a word hold 1.5 times the pairs per byte of a direct-mapped memo
//     of 16-bit entries, for vocabularies of any width.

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
    // The memo has 2^bits buckets of 8 bytes: 1 MiB to 8 MiB. With fewer,
    // three entries (tag, used and result bits) no longer fit in a word.
    static constexpr uint32_t kMinMemoBucketBits = 17;
    static constexpr uint32_t kMaxMemoBucketBits = 20;
    static constexpr uint32_t kMemoWays = 3;
    static constexpr uint32_t kMemoEntryBits = 21;  // result bit, up to 19 bits of tag, used bit

    Table<uint32_t> prefix_rank;  // per rank: longest proper prefix token, or kNoRank
    Table<RankPair> split_table;  // per rank: the merge that builds it, or (r, r)
    // ((left << 18 | right) + 1) << 19 | merged rank; 0 = empty slot.
    Table<uint64_t> pair_table;
    uint32_t pair_table_mask = 0;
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
    mutable PairMemo<uint64_t> pair_memo;
    uint32_t memo_bucket_bits = kMinMemoBucketBits;
    uint32_t memo_tag_mask = (1u << (36 - kMinMemoBucketBits)) - 1;  // keeps the 36 - bucket bits of the tag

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
    // empty memo of 2^memo_bits buckets. The pair tests of the build bypass
    // the memo: their results were computed against unfinished tables and
    // must not survive, and skipping it saves a table of cache misses and a
    // clearing pass.
    // `path` is the per-byte node list from PackedTrie::build_byte_trie.
    void build(const PackedTrie& trie, const uint8_t* token_bytes, const uint32_t* token_offsets,
               const uint8_t* token_lengths, uint32_t count,
               const std::unordered_map<std::string, uint32_t>& rank_of_bytes, const std::vector<uint32_t>& path,
               uint32_t memo_bits = default_memo_bucket_bits());
    void clear_memo();
    // An empty memo of 2^bits buckets (bits within the limits above).
    void make_memo(uint32_t bits);

    // The memo size for this machine: the largest power of two within half
    // the L2 cache of one core (as the system reports it; 2 MiB when it does
    // not), at least 1 MiB. Every new pair probes the memo, so a larger one
    // evicts the piece index and the pair tables from L2 for hits it rarely
    // gains: with 1.25 and 2 MiB of L2 a 1 MiB memo takes fewer misses than
    // a 2 MiB one (benchmarks/results/NOTES.md). FENNIMAR_PAIR_MEMO_KIB
    // (1024 to 8192) overrides it, for benchmarks; a compiled file keeps the
    // size it was made with.
    static uint32_t default_memo_bucket_bits();

    // Before a long text: the memo moves to huge pages, once (see PairMemo).
    void move_memo_to_huge_pages() const { pair_memo.move_to_huge_pages(); }

private:
    // The pair test without the memo.
    bool pair_is_valid(uint32_t a, uint32_t b) const;
    // The pair test after a memo miss; records the result as the newest
    // entry of the bucket the probe read (`word` as read).
    bool compute_pair(uint32_t a, uint32_t b, uint32_t bucket, uint32_t pattern, uint64_t word) const;
};

// ---- the memo (inline: one probe per token in the greedy walk) ----

namespace internal {

// Bucket and used-plus-tag pattern of a pair in a memo of 2^bucket_bits
// buckets. The 36-bit key a << 18 | b is mixed invertibly; its top bits
// pick the bucket and the rest (tag_mask keeps them) is the tag, so bucket
// and tag give the pair. Every size has the same entry layout (result bit,
// 19 bits of tag, used bit), so the entries are read with constant shifts.
struct MemoProbe {
    uint32_t bucket;
    uint32_t pattern;  // the entry without its result bit
};

inline MemoProbe memo_probe(uint32_t a, uint32_t b, uint32_t bucket_bits, uint32_t tag_mask) {
    const uint64_t k = uint64_t{a} << 18 | b;
    const uint64_t x = k ^ (k >> 18);
    const uint64_t c = (x * kHashMultiplier36) & ((uint64_t{1} << 36) - 1);
    const uint64_t d = c ^ (c >> 18);
    return {static_cast<uint32_t>(d >> (36 - bucket_bits)),
            1u << (MergeTables::kMemoEntryBits - 1) | (static_cast<uint32_t>(d) & tag_mask) << 1};
}

}  // namespace internal

inline bool MergeTables::is_valid_pair(uint32_t a, uint32_t b) const {
    constexpr uint32_t kWidth = kMemoEntryBits;
    constexpr uint64_t kWithoutResult = (uint64_t{1} << kWidth) - 2;
    const internal::MemoProbe m = internal::memo_probe(a, b, memo_bucket_bits, memo_tag_mask);
    const uint64_t w = pair_memo[m.bucket].load(std::memory_order_relaxed);
    if ((w & kWithoutResult) == m.pattern) return w & 1;
    if (((w >> kWidth) & kWithoutResult) == m.pattern) return (w >> kWidth) & 1;
    if (((w >> 2 * kWidth) & kWithoutResult) == m.pattern) return (w >> 2 * kWidth) & 1;
    return compute_pair(a, b, m.bucket, m.pattern, w);
}

}  // namespace fennimar
