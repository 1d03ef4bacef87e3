#pragma once
// Pre-warming the pair-validity memo before it is stored in a compiled file,
// so that a fresh process tests fewer pairs in its first text.

#include "vocab/vocabulary.h"

namespace fennimar {

// Encodes pieces made from the vocabulary itself: each frequent token
// without its last byte (words a letter short of a token) and pairs of
// frequent one-character tokens (runs of ideographs or kana). Only fills the
// memo, which never changes a result.
//
// Its reach is small, and it is kept cheap for that reason: most pairs a text
// tests for the first time are a long tail of its own words that no list
// drawn from the vocabulary predicts, so a larger warm-up lengthens every
// compiled-file build for little gain in a first text.
void warm_pair_memo(const Vocabulary& vocab);

}  // namespace fennimar
