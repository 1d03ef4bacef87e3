#pragma once
// Pre-warming the pair-validity memo before it is stored in a compiled file,
// so that a fresh process encodes its first text at steady-state speed.

#include "vocab/vocabulary.h"

namespace fennimar {

// Encodes pieces made from the vocabulary itself: each token without its
// last byte, the shape of the many words that are a token plus or minus a
// letter, and each token followed by a short token. The pairs those pieces
// test are the ones ordinary text tests most. Only fills the memo, which
// never changes a result.
void warm_pair_memo(const Vocabulary& vocab);

}  // namespace fennimar
