#include "vocab/vocabulary.h"

#include <stdexcept>

namespace fennimar {

Vocabulary load_vocabulary(const char* path) {
    throw std::runtime_error(std::string("fennimar: not implemented yet: vocabulary loader (") + path + ")");
}

uint32_t Vocabulary::longest_prefix(const uint8_t*, uint32_t) const { return kNoRank; }
uint32_t Vocabulary::longest_prefix_utf8(const uint8_t*, uint32_t) const { return kNoRank; }

}  // namespace fennimar
