#include "scan/scan_and_encode.h"

#include <stdexcept>

namespace fennimar {

void scan_and_encode(const Tokenizer&, const UniclassTable&, const UniclassO200kTable&, bool, bool, bool,
                     bool, const char*, uint32_t, std::vector<uint32_t>&) {
    throw std::runtime_error("fennimar: not implemented yet: scanners");
}

}  // namespace fennimar
