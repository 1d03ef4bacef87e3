#pragma once
// Scanner selection: the tokenizer's four scanner flags name one of the six
// scanners, fixed for the life of the tokenizer.

#include <cstdint>

#include "scan/cl100k_scanner.h"
#include "scan/gpt2_scanner.h"
#include "scan/o200k_scanner.h"
#include "unicode/uniclass.h"

namespace fennimar {

// Cuts text[0..len) into pieces with the scanner the flags select and calls
// sink(offset, length) for each, in order. scan_o200k selects the o200k
// family, where scan_tekken picks the tekken variant and the other two flags
// are not read; otherwise scan_qwen and scan_llama3 together mean gpt2, one of
// them alone qwen or llama3, and neither cl100k. Only the selected scanner's
// table is read.
template <bool kFastPaths = true, class Sink>
void scan_pieces(const UniclassTable& uniclass, const UniclassO200kTable& uniclass_o200k, bool scan_o200k,
                 bool scan_llama3, bool scan_qwen, bool scan_tekken, const uint8_t* text, uint32_t len,
                 Sink& sink) {
    if (scan_o200k) {
        if (scan_tekken)
            scan_o200k_family<O200kVariant::tekken, kFastPaths>(uniclass_o200k, text, len, sink);
        else
            scan_o200k_family<O200kVariant::o200k, kFastPaths>(uniclass_o200k, text, len, sink);
    } else if (scan_qwen && scan_llama3) {
        scan_gpt2<kFastPaths>(uniclass, text, len, sink);
    } else if (scan_qwen) {
        scan_cl100k_family<Cl100kVariant::qwen, kFastPaths>(uniclass, text, len, sink);
    } else if (scan_llama3) {
        scan_cl100k_family<Cl100kVariant::llama3, kFastPaths>(uniclass, text, len, sink);
    } else {
        scan_cl100k_family<Cl100kVariant::cl100k, kFastPaths>(uniclass, text, len, sink);
    }
}

}  // namespace fennimar
