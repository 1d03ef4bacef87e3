#pragma once
// Token ids back to bytes. Validation and assembly are separate passes so the
// Python layer can validate before it allocates the result and assemble
// without the interpreter lock.

#include <cstdint>
#include <string>
#include <vector>

#include "core/tokenizer.h"

namespace fennimar {

// Throws KeyError "token id N is not in the vocabulary" for the first id that
// names neither a base token nor a special token.
void check_ids(const Tokenizer& t, const std::vector<uint32_t>& ids);

// Appends the bytes of one id; an id that names nothing appends nothing.
void append_token_bytes(const Tokenizer& t, uint32_t id, std::string& out);

// The fast pair behind decode: decoded_size() checks every id as check_ids
// does and returns the number of bytes they decode to; write_decoded() then
// writes exactly those bytes to dst[0..size), size being what decoded_size()
// returned. Together they give the bytes of append_token_bytes for each id in turn
// (tests/cpp/support/decode_reference.h).
size_t decoded_size(const Tokenizer& t, const uint32_t* ids, size_t count);
void write_decoded(const Tokenizer& t, const uint32_t* ids, size_t count, char* dst, size_t size);

}  // namespace fennimar
