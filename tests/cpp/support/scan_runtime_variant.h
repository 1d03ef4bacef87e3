#pragma once
// The scanners with the variant chosen at run time, for tests and fuzzers
// that loop over variants (production picks one at compile time through
// scan_pieces()).

#include <cstdint>

#include "scan/cl100k_scanner.h"
#include "scan/o200k_scanner.h"
#include "unicode/uniclass.h"

namespace fennimar {

// scan_cl100k_family with the variant chosen at run time.
template <bool kFastPaths = true, class Sink>
void scan_cl100k_family(const UniclassTable& table, Cl100kVariant variant, const uint8_t* text, uint32_t len,
                        Sink& sink) {
    switch (variant) {
        case Cl100kVariant::cl100k:
            return scan_cl100k_family<Cl100kVariant::cl100k, kFastPaths>(table, text, len, sink);
        case Cl100kVariant::llama3:
            return scan_cl100k_family<Cl100kVariant::llama3, kFastPaths>(table, text, len, sink);
        case Cl100kVariant::qwen:
            return scan_cl100k_family<Cl100kVariant::qwen, kFastPaths>(table, text, len, sink);
    }
}

// scan_o200k_family with the variant chosen at run time.
template <bool kFastPaths = true, class Sink>
void scan_o200k_family(const UniclassO200kTable& table, O200kVariant variant, const uint8_t* text, uint32_t len,
                       Sink& sink) {
    if (variant == O200kVariant::o200k)
        scan_o200k_family<O200kVariant::o200k, kFastPaths>(table, text, len, sink);
    else
        scan_o200k_family<O200kVariant::tekken, kFastPaths>(table, text, len, sink);
}

}  // namespace fennimar
