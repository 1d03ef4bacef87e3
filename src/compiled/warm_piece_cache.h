#pragma once
// The seed of the piece caches, stored in a compiled file beside the warm
// pair memo, so that a fresh process meets the most frequent pieces of its
// first text already cached.

#include "core/tokenizer.h"

namespace fennimar {

// Fills t.vocab.piece_cache_seed with the cache that encoding the
// vocabulary's most frequent tokens as pieces would leave: the lowest ranks
// (BPE ranks follow merge frequency) whose bytes the tokenizer's scanner
// reads as one piece of at most PieceCache::kMaxPieceBytes bytes, each
// stored with the ranks its piece encoder gives, lower ranks winning a slot.
// Like any cache entry, a seeded one holds exactly what encoding its bytes
// gives, so the seed never changes a result.
void warm_piece_cache(Tokenizer& t);

}  // namespace fennimar
