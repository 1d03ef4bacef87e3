#pragma once
// Pre-warming the pair-validity memo before it is stored in a compiled file,
// so that a fresh process encodes its first text at steady-state speed.

#include "vocab/vocabulary.h"

namespace fennimar {

// Encodes pieces made from the vocabulary itself, the shapes ordinary text
// is made of: each frequent token without its last byte (words a letter
// short of a token), frequent word tokens followed by frequent
// continuations, and pairs of frequent one-character tokens (runs of
// ideographs or kana). The pairs those pieces test are the ones text tests
// most. Only fills the memo, which never changes a result.
void warm_pair_memo(const Vocabulary& vocab);

}  // namespace fennimar
