#pragma once
// Byte-pair encoding of one piece into ranks: a greedy longest-token walk
// checked pair by pair against the merge order, with a backtracking search
// when a pair fails. See piece_encoder.cpp for the design note.

#include <cstdint>
#include <vector>

#include "vocab/vocabulary.h"

namespace fennimar {

// Appends the ranks of the piece p[0..n) to out. `first` is
// vocab.longest_prefix(p, n). A piece that no tokens spell (a byte value
// without a one-byte token) throws std::runtime_error; `out` may then hold
// part of the piece's ranks.
void encode_piece(const Vocabulary& vocab, const uint8_t* p, uint32_t n, uint32_t first,
                  std::vector<uint32_t>& out);

// Same ranks as encode_piece, with the prefix lookups done through
// longest_prefix_utf8; meant for pieces whose first or second character is a
// three-byte one.
void encode_piece_utf8(const Vocabulary& vocab, const uint8_t* p, uint32_t n, std::vector<uint32_t>& out);

// The error for a piece that no tokens of the vocabulary spell.
[[noreturn]] void throw_unspellable_piece(const uint8_t* p, uint32_t n);

}  // namespace fennimar
