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
// rank, then accepts tokenizations that the merge loop never produces. Such
// vocabularies are encoded with the merge loop itself.

#include <cstdint>
#include <vector>

namespace fennimar {

class Vocabulary;

// Every way of writing a token as two tokens: (left << 18 | right) -> rank of
// the concatenation. The merge loop asks it for each adjacent pair.
struct MergeLoopPairs {
    std::vector<uint64_t> slots;  // ((key + 1) << 19) | rank; 0 = empty
    uint64_t mask = 0;

    void build(const Vocabulary& vocab);
    uint32_t find(uint32_t left, uint32_t right) const;
};

// True when, for every token, the merge loop over the token's own bytes ends
// in the merge split_table records for it (or builds nothing when
// split_table records none).
bool backtracking_matches_merge_loop(const Vocabulary& vocab);

// Appends the ranks of the piece p[0..n): a piece that is itself a token is
// that token; otherwise start from single bytes and repeatedly merge the
// leftmost adjacent pair whose concatenation is the lowest-ranked token.
void encode_piece_merge_loop(const Vocabulary& vocab, const uint8_t* p, uint32_t n, std::vector<uint32_t>& out);

}  // namespace fennimar
