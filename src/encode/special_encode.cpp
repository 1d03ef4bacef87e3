// Special-token-aware encode: the text is cut at the active special tokens
// (leftmost match; at equal positions the earlier-listed token) and every
// stretch between them is encoded ordinarily.

#include <cstring>

#include "core/tokenizer.h"
#include "encode/find_substring.h"

namespace fennimar {
namespace {

template <class IsActive>
std::vector<uint32_t> segment_and_encode(const Tokenizer& t, std::string_view text, IsActive is_active) {
    std::vector<uint32_t> out;
    out.reserve(text.size() / 3 + 8);
    if (text.empty()) return out;
    std::vector<const SpecialToken*> active;
    for (const auto& s : t.specials)
        if (is_active(s)) active.push_back(&s);
    size_t p = 0;
    while (true) {
        size_t best = std::string_view::npos;
        const SpecialToken* best_token = nullptr;
        for (const SpecialToken* s : active) {
            size_t m = find_substring(text, s->text, p);
            if (m < best) {
                best = m;
                best_token = s;
            }
        }
        if (!best_token) {
            t.encode_ordinary(text.substr(p), out);
            return out;
        }
        if (best > p) t.encode_ordinary(text.substr(p, best - p), out);
        out.push_back(best_token->id);
        p = best + best_token->text.size();
        if (p >= text.size()) return out;
    }
}

}  // namespace

std::vector<uint32_t> Tokenizer::encode_with_special(std::string_view text) const {
    return segment_and_encode(*this, text, [](const SpecialToken&) { return true; });
}

std::vector<uint32_t> Tokenizer::encode_allowed(std::string_view text, const SpecialSet& allowed) const {
    return segment_and_encode(*this, text, [&](const SpecialToken& s) { return allowed.count(s.text) != 0; });
}

}  // namespace fennimar
