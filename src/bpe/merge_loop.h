#pragma once
// The plain lowest-rank merge loop, run in O(n log n) per piece, and the load
// time check of whether the backtracking encoder reproduces it.
//
// The backtracking encoder's pair test rests on one assumption: every token
// is built by the merge recorded for it in split_table, from two tokens of
// lower rank. Vocabularies trained by BPE satisfy it. Tokens appended to a
// vocabulary after training may not: in llama3, "лага" (rank 118406) can
// only form from "лаг" (rank 119521) and "а", so the merge loop builds it
// after a merge of higher rank, and the pair test, which orders merges by
// rank, then accepts tokenizations that the merge loop never produces.
//
// Only such tokens (107 of llama3's 128000) mislead the pair test, and the
// test only ever looks at tokens whose bytes lie inside the piece. So a piece
// that contains none of them is encoded by the backtracking encoder, and a
// piece that does contain one goes through the merge loop.

#include <cstdint>
#include <vector>

#include "base/table.h"
namespace fennimar {

class Vocabulary;

// Every way of writing a token as two tokens: (left << 18 | right) -> rank of
// the concatenation. The merge loop asks it for each adjacent pair.
struct MergeLoopPairs {
    Table<uint64_t> slots;  // ((key + 1) << 19) | rank; 0 = empty
    uint64_t mask = 0;

    void build(const Vocabulary& vocab);
    uint32_t find(uint32_t left, uint32_t right) const;
};

// The tokens on which the merge loop over the token's own bytes does not end
// in the merge split_table records for it (or builds it although split_table
// records no merge, or the other way round). Empty for vocabularies trained
// by BPE.
std::vector<uint32_t> tokens_the_pair_test_gets_wrong(const Vocabulary& vocab);

// Tells whether a piece contains one of those tokens.
class MergeLoopGuard {
public:
    void build(const Vocabulary& vocab, const std::vector<uint32_t>& tokens);
    bool empty() const { return tokens_.empty(); }
    // True when some listed token occurs in p[0..n).
    bool touches(const Vocabulary& vocab, const uint8_t* p, uint32_t n) const;

private:
    friend struct CompiledSections;  // writes and maps the tables below

    // In some scripts a fifth of all byte pairs start a listed token's first
    // two bytes (llama3's Cyrillic ones), so both filters are direct tables:
    // a bit set small enough to stay in L1, then the listed tokens grouped by
    // their first two bytes.
    Table<uint64_t> first_two_;            // bit set over the tokens' first two bytes
    Table<uint32_t> group_start_;          // [first two bytes]: start of its group; 65537 entries
    Table<uint32_t> tokens_by_first_two_;  // the listed tokens, grouped
    Table<uint32_t> tokens_;
};

// Appends the ranks of the piece p[0..n): a piece that is itself a token is
// that token; otherwise start from single bytes and repeatedly merge the
// leftmost adjacent pair whose concatenation is the lowest-ranked token.
void encode_piece_merge_loop(const Vocabulary& vocab, const uint8_t* p, uint32_t n, std::vector<uint32_t>& out);

}  // namespace fennimar
