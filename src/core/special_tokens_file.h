#pragma once
// Reader of ".special" files (little-endian): count, then per token a 32-bit id, a 16-bit
// length and the text.

#include <cstdint>
#include <string>
#include <vector>

#include "core/special_token.h"

namespace fennimar {

// Appends the file's tokens to `specials` in file order. A file that cannot be
// opened adds nothing and is no error; a malformed one throws.
void read_special_tokens(const char* path, std::vector<SpecialToken>& specials);

// Refuses, with the bad special-tokens message naming `path`, special tokens
// that reuse a base id (id_offset .. id_offset + base_count - 1), an id or a
// text of another special token. A wrong or missing id_offset shows here.
void check_special_tokens(const std::vector<SpecialToken>& specials, uint32_t id_offset, uint32_t base_count,
                          const std::string& path);

}  // namespace fennimar
