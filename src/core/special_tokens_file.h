#pragma once
// Reader of ".special" files: count, then per token a 32-bit id, a 16-bit
// length and the text.

#include <vector>

#include "core/special_token.h"

namespace fennimar {

// Appends the file's tokens to `specials` in file order. A file that cannot be
// opened adds nothing and is no error; a malformed one throws.
void read_special_tokens(const char* path, std::vector<SpecialToken>& specials);

}  // namespace fennimar
