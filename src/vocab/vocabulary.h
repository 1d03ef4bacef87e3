#pragma once
// The base vocabulary of an encoding: token storage, the exact-bytes map, the
// piece index and the merge tables. Built once by load_vocabulary() and never
// changed afterwards, apart from the pair-validity memo and the piece caches.
//
// File format (little-endian, no magic): u32 count N (1..262144), then N
// records {u16 length L (1..255), L bytes, u32 rank (< N, each rank once)} in
// any order, then end of file.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bpe/merge_loop.h"
#include "base/table.h"
#include "bpe/merge_tables.h"
#include "bpe/piece_cache.h"
#include "vocab/packed_trie.h"
#include "vocab/rank.h"

namespace fennimar {

class Vocabulary {
public:
    // ---- token storage ----
    Table<uint8_t> token_bytes;     // all ranks' bytes, concatenated in rank order
    Table<uint32_t> token_offsets;  // base_count + 1 entries
    Table<uint8_t> token_lengths;   // base_count entries, 1..255
    uint32_t base_count = 0;
    // Lowest rank per byte string; filled by load_vocabulary() for the
    // builders, empty in a tokenizer mapped from a compiled file.
    std::unordered_map<std::string, uint32_t> rank_of_bytes;
    // For each rank whose bytes a lower rank also has: (rank, the lowest
    // rank with those bytes), ordered by rank. Empty for most vocabularies.
    Table<RankPair> lowest_twin;

    // ---- piece index (longest token that starts a byte range) ----
    PackedTrie trie;
    // ---- merge order: prefix and split tables, pair table, pair-validity memo ----
    MergeTables merges;
    // Pieces holding a token on which the backtracking encoder's pair test
    // would not reproduce the plain merge loop go through the merge loop
    // (see bpe/merge_loop.h). Both are empty for vocabularies trained by BPE.
    MergeLoopGuard merge_loop_guard;
    MergeLoopPairs merge_loop_pairs;
    // Caches of short pieces' ranks, one per thread encoding at the same
    // time (see bpe/piece_cache.h). Filled while encoding; never changes a
    // result. Null only in a moved-from vocabulary.
    std::unique_ptr<PieceCachePool> piece_caches = std::make_unique<PieceCachePool>();
    // What a new piece cache starts from: PieceCache::kSlots entries, or
    // empty for an empty cache. Made when the encoding is compiled.
    Table<PieceCache::Entry> piece_cache_seed;

    Vocabulary() = default;
    Vocabulary(Vocabulary&&) noexcept = default;
    Vocabulary& operator=(Vocabulary&&) noexcept = default;
    Vocabulary(const Vocabulary&) = delete;
    Vocabulary& operator=(const Vocabulary&) = delete;

    // Piece index: rank of the longest token that is a prefix of p[0..n), or
    // kNoRank. longest_prefix_utf8 (n >= 2) answers the same through the
    // three-byte tables when p starts with a three-byte UTF-8 shape.
    uint32_t longest_prefix(const uint8_t* p, uint32_t n) const { return trie.longest_prefix(p, n); }
    uint32_t longest_prefix_utf8(const uint8_t* p, uint32_t n) const {
        return trie.longest_prefix_utf8(p, n);
    }
    // Rank of the one-byte token b, or kNoRank.
    uint32_t single_byte_rank(uint8_t b) const { return trie.single_byte_rank(b); }

    // Whether tokens `left` and `right` may stand next to each other in an
    // encoding (see bpe/merge_tables.h). Writes the shared memo.
    bool is_valid_pair(uint32_t left, uint32_t right) const { return merges.is_valid_pair(left, right); }

    // Rank of exactly the bytes p[0..n) (the lowest, as rank_of_bytes), or
    // kNoRank.
    uint32_t rank_of(const uint8_t* p, size_t n) const;

    const uint8_t* bytes_of(uint32_t rank) const { return token_bytes.data() + token_offsets[rank]; }
    uint32_t length_of(uint32_t rank) const { return token_offsets[rank + 1] - token_offsets[rank]; }
};

// Reads a vocabulary file and builds every table. Throws std::runtime_error
// with a message that names the path.
Vocabulary load_vocabulary(const char* path);

// The lowest byte value that has no one-byte token, or -1 when all 256 have
// one. An encoding needs all 256: only then can every text be spelled.
int first_byte_without_token(const Vocabulary& v);

}  // namespace fennimar
