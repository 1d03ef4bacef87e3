#pragma once
// Cutting a text into chunks of at most a given number of tokens.
//
// Chunks end where the whole text's pieces end, so no word is split, and a
// chunk is as long as it can be: each one re-encodes on its own (as
// encode_ordinary does) to at most max_tokens ids, and taking the next piece
// too would give more. A piece that alone encodes to more than max_tokens ids
// is cut between its tokens instead, and a single character is never cut.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/tokenizer.h"
#include "encode/piece_safe_cut.h"

namespace fennimar {

// A byte range [begin, end) of a text.
struct ByteSpan {
    uint64_t begin, end;
};

// The chunks of text, in order; the first begins at 0, the last ends at the
// text's end, and each next one begins where the previous one ends, or with
// overlap > 0 at the start of the previous chunk's overlap-th last token
// (moved back to a piece boundary when one lies after the previous chunk's
// start). Every chunk starts after the previous one's start and ends after
// its end; where keeping the overlap would not let a chunk reach past the
// previous one, that chunk starts where the previous one ends. Stops after max_chunks chunks. Requires 0 <= overlap <
// max_tokens; an empty text has no chunks. Throws what encode_ordinary
// throws.
std::vector<ByteSpan> chunk_spans(const Tokenizer& t, std::string_view text, uint32_t max_tokens,
                                  uint32_t overlap, size_t max_chunks = SIZE_MAX);

// The byte length of the longest prefix chunk_spans would make its first
// chunk (the text's length when the whole text fits), or 0 when that chunk
// is a single character that alone encodes to more than max_tokens ids: the
// prefix always encodes to at most max_tokens ids, and it never ends inside
// a character (of bytes that are not UTF-8 either: a byte that continues a
// character is never cut from it).
uint64_t truncated_length(const Tokenizer& t, std::string_view text, uint32_t max_tokens);

// The number of ids encode_ordinary(text) gives, or, once it is clear that
// there are more than limit, some number greater than limit.
size_t count_up_to(const Tokenizer& t, std::string_view text, size_t limit);

}  // namespace fennimar
