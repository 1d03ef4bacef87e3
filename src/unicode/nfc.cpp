#include "unicode/nfc.h"

#include <stdexcept>

namespace fennimar {

NfcTable load_nfc_table(const char* path) {
    throw std::runtime_error(std::string("fennimar: not implemented yet: nfc table loader (") + path + ")");
}

bool nfc_quick_check(const NfcTable&, const char*, size_t) {
    throw std::runtime_error("fennimar: not implemented yet: nfc_quick_check");
}

void nfc_normalize(const NfcTable&, const char*, size_t, std::string&) {
    throw std::runtime_error("fennimar: not implemented yet: nfc_normalize");
}

}  // namespace fennimar
