#include "bpe/piece_encoder.h"

#include <stdexcept>

namespace fennimar {

void encode_piece(const Vocabulary&, const uint8_t*, uint32_t, uint32_t, std::vector<uint32_t>&) {
    throw std::runtime_error("fennimar: not implemented yet: encode_piece");
}

void encode_piece_utf8(const Vocabulary&, const uint8_t*, uint32_t, std::vector<uint32_t>&) {
    throw std::runtime_error("fennimar: not implemented yet: encode_piece_utf8");
}

}  // namespace fennimar
