#include "encode/token_offsets.h"

#include <algorithm>

namespace fennimar {

size_t token_length(const Tokenizer& t, uint32_t id) {
    // The base range first, as decoding decides.
    if (id >= t.id_offset && id - t.id_offset < t.vocab.base_count) return t.vocab.length_of(id - t.id_offset);
    for (const auto& s : t.specials)
        if (s.id == id) return s.text.size();
    return 0;
}

namespace {

// Rewrites of one ordinary stretch text[begin, end), shifted to text and
// encoded coordinates; growth is how much longer the encoded bytes before
// the stretch are than the text before it.
void add_stretch_rewrites(const Tokenizer& t, std::string_view text, size_t begin, size_t end, int64_t& growth,
                          std::string& scratch, std::vector<NfcRewrite>& out) {
    const char* p = text.data() + begin;
    const size_t len = end - begin;
    if (len == 0 || !nfc_quick_check(t.nfc_table, p, len)) return;
    scratch.clear();
    const size_t first = out.size();
    nfc_normalize(t.nfc_table, p, len, scratch, &out);
    for (size_t i = first; i < out.size(); ++i) {
        NfcRewrite& r = out[i];
        r.input_begin += begin;
        r.input_end += begin;
        r.output_begin = static_cast<size_t>(static_cast<int64_t>(r.output_begin + begin) + growth);
        r.output_end = static_cast<size_t>(static_cast<int64_t>(r.output_end + begin) + growth);
    }
    growth += static_cast<int64_t>(scratch.size()) - static_cast<int64_t>(len);
}

}  // namespace

std::vector<NfcRewrite> encoded_rewrites(const Tokenizer& t, std::string_view text, const SpecialSet* allowed) {
    std::vector<NfcRewrite> out;
    if (!t.normalize_nfc || text.empty()) return out;
    std::string scratch;
    int64_t growth = 0;
    std::vector<uint8_t> active;
    bool any = false;
    if (allowed) {
        active.assign(t.specials.size(), 0);
        for (size_t i = 0; i < t.specials.size(); ++i)
            if (allowed->count(t.specials[i].text)) active[i] = 1, any = true;
    }
    if (!any) {
        add_stretch_rewrites(t, text, 0, text.size(), growth, scratch, out);
        return out;
    }
    // The same segmentation as encode_allowed: NFC applies to each stretch
    // between the recognised special tokens on its own.
    SpecialIndex::Scanner scanner(t.special_index, text, active);
    size_t p = 0, m;
    uint32_t token;
    while (p < text.size() && scanner.next(p, m, token)) {
        add_stretch_rewrites(t, text, p, m, growth, scratch, out);
        p = m + t.specials[token].text.size();
    }
    add_stretch_rewrites(t, text, std::min(p, text.size()), text.size(), growth, scratch, out);
    return out;
}

size_t EncodedToText::map(size_t encoded) {
    while (next_ < rewrites_.size() && rewrites_[next_].output_end <= encoded) ++next_;
    last_inside_ = false;
    if (next_ < rewrites_.size() && encoded >= rewrites_[next_].output_begin) {
        last_inside_ = encoded > rewrites_[next_].output_begin;
        return rewrites_[next_].input_begin;
    }
    if (next_ == 0) return encoded;
    const NfcRewrite& before = rewrites_[next_ - 1];
    return encoded - before.output_end + before.input_end;
}

std::vector<uint64_t> token_starts(const Tokenizer& t, std::string_view text, const std::vector<uint32_t>& ids,
                                   const SpecialSet* allowed, PositionUnit unit) {
    std::vector<uint64_t> starts(ids.size());
    const std::vector<NfcRewrite> rewrites = encoded_rewrites(t, text, allowed);
    if (!rewrites.empty()) {
        EncodedToText to_text(rewrites);
        size_t at = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            starts[i] = to_text.map(at);
            at += token_length(t, ids[i]);
        }
        if (unit == PositionUnit::code_points) byte_to_char_positions(text, starts);
        return starts;
    }
    // The text is what was encoded: one pass that sums token lengths and,
    // for code points, counts the character starts passed on the way.
    const uint32_t offset = t.id_offset, base = t.vocab.base_count;
    const uint8_t* lengths = t.vocab.token_lengths.data();  // a quarter of the offsets' cache footprint
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t at = 0, counted = 0;
    uint64_t chars = 0;  // character starts in text[0, counted)
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint32_t id = ids[i];
        if (unit == PositionUnit::bytes) {
            starts[i] = at;
        } else {
            // Never past the text, whatever lengths the ids claim.
            for (const size_t upto = std::min(at, text.size()); counted < upto; ++counted)
                chars += (s[counted] & 0xC0) != 0x80;
            // Inside a character: that character's index.
            starts[i] = chars - (at < text.size() && (s[at] & 0xC0) == 0x80 && chars != 0);
        }
        at += (id - offset < base && id >= offset) ? lengths[id - offset] : token_length(t, id);
    }
    return starts;
}

void byte_to_char_positions(std::string_view text, std::vector<uint64_t>& positions) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t byte = 0;     // bytes before this position are counted
    uint64_t chars = 0;  // characters that begin before `byte`
    for (uint64_t& pos : positions) {
        // Count the character starts in [byte, pos]: pos itself when it is a
        // start, else the start of the character pos lies inside.
        const size_t limit = std::min<size_t>(pos + 1, text.size());
        for (; byte < limit; ++byte) chars += (s[byte] & 0xC0) != 0x80;
        pos = pos < text.size() && chars != 0 ? chars - 1 : chars;
    }
}

}  // namespace fennimar
