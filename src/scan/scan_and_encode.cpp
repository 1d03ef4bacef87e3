#include "scan/scan_and_encode.h"

#include "core/tokenizer.h"
#include "scan/cl100k_scanner.h"
#include "scan/o200k_scanner.h"
#include "scan/piece_handoff.h"

namespace fennimar {

void scan_and_encode(const Tokenizer& tokenizer, const UniclassTable& uniclass,
                     const UniclassO200kTable& uniclass_o200k, bool scan_o200k, bool scan_llama3, bool scan_qwen,
                     bool scan_tekken, const char* text, uint32_t len, std::vector<uint32_t>& out) {
    if (len == 0) return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    EncodingSink sink(tokenizer.vocab, bytes, out);
    if (scan_o200k) {
        if (scan_tekken)
            scan_o200k_family<O200kVariant::tekken>(uniclass_o200k, bytes, len, sink);
        else
            scan_o200k_family<O200kVariant::o200k>(uniclass_o200k, bytes, len, sink);
    } else if (scan_qwen) {
        scan_cl100k_family<Cl100kVariant::qwen>(uniclass, bytes, len, sink);
    } else if (scan_llama3) {
        scan_cl100k_family<Cl100kVariant::llama3>(uniclass, bytes, len, sink);
    } else {
        scan_cl100k_family<Cl100kVariant::cl100k>(uniclass, bytes, len, sink);
    }
}

}  // namespace fennimar
