// Ordinary encode: one text to ids, special-token strings treated as text.

#include <stdexcept>
#include <string>

#include "core/tokenizer.h"
#include "scan/scan_and_encode.h"

namespace fennimar {

namespace {

constexpr uint64_t kMaxLen = 0xFFFFFFFFull;

// Runs scan(bytes, len) on the text as the encoding reads it: NFC-normalized
// first when the encoding asks for it and the quick check says the text may
// change.
template <class Scan>
void with_scanned_text(const Tokenizer& t, std::string_view text, Scan scan) {
    if (text.size() > kMaxLen)
        throw std::invalid_argument("fennimar: input exceeds 4 GiB per encode() call \xe2\x80\x94 split it");
    if (t.normalize_nfc && !text.empty() && nfc_quick_check(t.nfc_table, text.data(), text.size())) {
        std::string normalized;
        normalized.reserve(text.size() + 16);
        nfc_normalize(t.nfc_table, text.data(), text.size(), normalized);
        if (normalized.size() > kMaxLen)
            throw std::invalid_argument(
                "fennimar: input exceeds 4 GiB after NFC normalization \xe2\x80\x94 split it");
        scan(normalized.data(), static_cast<uint32_t>(normalized.size()));
        return;
    }
    scan(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

void Tokenizer::encode_ordinary(std::string_view text, std::vector<uint32_t>& out) const {
    const size_t first_new = out.size();
    with_scanned_text(*this, text, [&](const char* bytes, uint32_t len) {
        scan_and_encode(vocab, uniclass, uniclass_o200k, scan_o200k, scan_llama3, scan_qwen, scan_tekken, bytes, len,
                        out);
    });
    if (id_offset != 0) {
        // Ranks become ids in one pass after scanning (a loop that vectorizes).
        uint32_t* ids = out.data();
        const uint32_t offset = id_offset;
        for (size_t i = first_new, n = out.size(); i < n; ++i) ids[i] += offset;
    }
}

uint64_t Tokenizer::count_ordinary(std::string_view text) const {
    uint64_t count = 0;
    with_scanned_text(*this, text, [&](const char* bytes, uint32_t len) {
        count = scan_and_count(vocab, uniclass, uniclass_o200k, scan_o200k, scan_llama3, scan_qwen, scan_tekken, bytes,
                               len);
    });
    return count;
}

}  // namespace fennimar
