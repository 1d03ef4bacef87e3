#pragma once
// From rendered segments to what the caller asked for: ids (and the
// assistant mask), a count, or the text. Consecutive text segments are one
// stretch of ordinary text, encoded as a whole, exactly as encoding the
// rendered text with its structural tokens allowed would encode the text
// between them.

#include <cstdint>
#include <string>
#include <vector>

#include "chat/chat_segments.h"
#include "core/tokenizer.h"

namespace fennimar {

// Appends the ids of `segments` to `ids` and, when `mask` is not null, one
// mask byte per id: 1 for a token whose bytes overlap an assistant segment.
void encode_chat_segments(const Tokenizer& t, const ChatSegments& segments, std::vector<uint32_t>& ids,
                          std::vector<uint8_t>* mask);

// The number of ids encode_chat_segments would append, keeping none.
uint64_t count_chat_segments(const Tokenizer& t, const ChatSegments& segments);

// The rendered text: special tokens written out, text as it is.
std::string chat_segments_text(const Tokenizer& t, const ChatSegments& segments);

}  // namespace fennimar
