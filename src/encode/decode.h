#pragma once
// Token ids back to bytes. Validation and assembly are separate passes so the
// Python layer can validate with the interpreter lock held and assemble
// without it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/tokenizer.h"

namespace fennimar {

// Throws KeyError "token id N is not in the vocabulary" for the first id that
// names neither a base token nor a special token.
void check_ids(const Tokenizer& t, const std::vector<uint32_t>& ids);

// Appends the bytes of every id; an id that names nothing appends nothing.
void append_bytes(const Tokenizer& t, const uint32_t* ids, size_t count, std::string& out);
void append_token_bytes(const Tokenizer& t, uint32_t id, std::string& out);

}  // namespace fennimar
