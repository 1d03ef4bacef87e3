// Ordinary encode: one text to ids, special-token strings treated as text.

#include <stdexcept>

#include "core/tokenizer.h"
#include "scan/scan_and_encode.h"

namespace fennimar {

void Tokenizer::encode_ordinary(std::string_view text, std::vector<uint32_t>& out) const {
    constexpr uint64_t kMaxLen = 0xFFFFFFFFull;
    if (text.size() > kMaxLen)
        throw std::invalid_argument("fennimar: input exceeds 4 GiB per encode() call \xe2\x80\x94 split it");
    const size_t first_new = out.size();
    const char* bytes = text.data();
    size_t len = text.size();
    std::string normalized;  // only filled when the quick check says the text may change
    if (normalize_nfc && len != 0 && nfc_quick_check(nfc_table, bytes, len)) {
        normalized.reserve(len + 16);
        nfc_normalize(nfc_table, bytes, len, normalized);
        if (normalized.size() > kMaxLen)
            throw std::invalid_argument(
                "fennimar: input exceeds 4 GiB after NFC normalization \xe2\x80\x94 split it");
        bytes = normalized.data();
        len = normalized.size();
    }
    scan_and_encode(vocab, uniclass, uniclass_o200k, scan_o200k, scan_llama3, scan_qwen, scan_tekken, bytes,
                    static_cast<uint32_t>(len), out);
    if (id_offset != 0) {
        // Ranks become ids in one pass after scanning (a loop that vectorizes).
        uint32_t* ids = out.data();
        const uint32_t offset = id_offset;
        for (size_t i = first_new, n = out.size(); i < n; ++i) ids[i] += offset;
    }
}

}  // namespace fennimar
