#pragma once
// NFC normalization data read from "nfc.bin", the quick check that lets most
// texts through without a copy, and the normalizer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fennimar {

struct NfcTable {
    std::vector<uint8_t> qc_bitmap;        // 8192 bytes: unstable code points <= U+FFFF
    std::vector<uint32_t> qc_high_first;   // unstable ranges above U+FFFF
    std::vector<uint32_t> qc_high_last;
    std::vector<uint32_t> ccc_keys;        // canonical combining classes, sorted
    std::vector<uint8_t> ccc_values;
    std::vector<uint32_t> decomp_keys;     // full canonical decompositions, sorted
    std::vector<uint32_t> decomp_offsets;  // decomp_keys.size() + 1 entries
    std::vector<uint32_t> decomp_values;
    std::vector<uint64_t> comp_keys;       // (first << 21) | second, sorted
    std::vector<uint32_t> comp_values;     // the primary composites
};

// Reads "nfc.bin": four sections of little-endian 32-bit words (unstable
// ranges, combining classes, full decompositions, compositions). Throws
// std::runtime_error "fennimar: cannot open nfc table: <path>" or
// "fennimar: bad nfc table: <path>"; the file is closed either way.
NfcTable load_nfc_table(const char* path);

// True when the text holds at least one unstable code point, i.e. when NFC
// may change it. ASCII is skipped eight bytes at a time; never fails.
bool nfc_quick_check(const NfcTable& table, const char* text, size_t len);

// One stretch of the input that normalization rewrote: input bytes
// [input_begin, input_end) became output bytes [output_begin, output_end).
// Positions count from the start of the call's text and of what the call
// appended. Everything between two rewrites was copied byte for byte.
struct NfcRewrite {
    size_t input_begin, input_end, output_begin, output_end;
};

// Appends the NFC form of text to out (never clears it). Only the segments
// around unstable code points are rewritten; everything else, malformed
// bytes included, is copied as it is. Never fails. When rewrites is given,
// the rewritten segments are appended to it in text order.
void nfc_normalize(const NfcTable& table, const char* text, size_t len, std::string& out,
                   std::vector<NfcRewrite>* rewrites = nullptr);

}  // namespace fennimar
