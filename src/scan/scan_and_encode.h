#pragma once
// The scan-and-encode driver: cuts a text into pieces with the encoding's
// scanner and encodes every piece the moment it is found.

#include <cstdint>
#include <vector>

#include "unicode/uniclass.h"
#include "vocab/vocabulary.h"

namespace fennimar {

// Appends the ranks (not ids) of all pieces of text[0..len) to out. The
// scanner flags select the scanner as scan_pieces() describes; short pieces
// go through one of the vocabulary's piece caches.
void scan_and_encode(const Vocabulary& vocab, const UniclassTable& uniclass,
                     const UniclassO200kTable& uniclass_o200k, bool scan_o200k, bool scan_llama3,
                     bool scan_qwen, bool scan_tekken, const char* text, uint32_t len,
                     std::vector<uint32_t>& out);

// The number of ranks scan_and_encode would append, found without keeping
// them: the ranks pass through a small buffer that stays in the core's
// cache, so counting a large text allocates (and faults in) no output.
uint64_t scan_and_count(const Vocabulary& vocab, const UniclassTable& uniclass,
                        const UniclassO200kTable& uniclass_o200k, bool scan_o200k, bool scan_llama3,
                        bool scan_qwen, bool scan_tekken, const char* text, uint32_t len);

}  // namespace fennimar
