// Special-token-aware encode: the text is cut at the active special tokens
// (leftmost match; at equal positions the earlier-listed token) and every
// stretch between them is encoded ordinarily. Special-token strings are
// matched in the raw text; NFC applies to each stretch on its own.

#include "core/tokenizer.h"

namespace fennimar {
namespace {

// active: per token of specials, whether it is recognised; empty = all.
std::vector<uint32_t> segment_and_encode(const Tokenizer& t, std::string_view text,
                                         const std::vector<uint8_t>& active) {
    std::vector<uint32_t> out;
    out.reserve(id_reservation(text.size()));
    if (text.empty()) return out;
    SpecialIndex::Scanner scanner(t.special_index, text, active);
    size_t p = 0;
    size_t m;
    uint32_t token;
    while (scanner.next(p, m, token)) {
        if (m > p) t.encode_ordinary(text.substr(p, m - p), out);
        const SpecialToken& s = t.specials[token];
        out.push_back(s.id);  // absolute: the id offset never applies
        p = m + s.text.size();
        if (p >= text.size()) return out;
    }
    t.encode_ordinary(text.substr(p), out);
    return out;
}

}  // namespace

std::vector<uint32_t> Tokenizer::encode_with_special(std::string_view text) const {
    static const std::vector<uint8_t> all;
    return segment_and_encode(*this, text, all);
}

std::vector<uint32_t> Tokenizer::encode_allowed(std::string_view text, const SpecialSet& allowed) const {
    std::vector<uint8_t> active(specials.size(), 0);
    bool any = false;
    for (size_t i = 0; i < specials.size(); ++i)
        if (allowed.count(specials[i].text)) active[i] = 1, any = true;
    if (!any) {
        std::vector<uint32_t> out;
        out.reserve(id_reservation(text.size()));
        if (!text.empty()) encode_ordinary(text, out);
        return out;
    }
    return segment_and_encode(*this, text, active);
}

}  // namespace fennimar
