#pragma once
// The slow, obviously correct decoder the fast one (decoded_size +
// write_decoded) is checked against: each id's bytes appended in turn. Used by
// the C++ tests and the fuzzers.

#include <cstdint>
#include <string>

#include "encode/decode.h"

namespace fennimar {

// Appends the bytes of every id; an id that names nothing appends nothing.
inline void append_bytes(const Tokenizer& t, const uint32_t* ids, size_t count, std::string& out) {
    for (size_t i = 0; i < count; ++i) append_token_bytes(t, ids[i], out);
}

}  // namespace fennimar
