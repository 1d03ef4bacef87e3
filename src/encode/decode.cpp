#include "encode/decode.h"

#include <cstring>

#include "core/errors.h"

namespace fennimar {
namespace {

// Base range first, so a special whose id falls inside it is never reached.
inline bool is_base_id(const Tokenizer& t, uint32_t id) {
    return id >= t.id_offset && id - t.id_offset < t.vocab.base_count;
}

inline const SpecialToken* find_special(const Tokenizer& t, uint32_t id) {
    for (const auto& s : t.specials)
        if (s.id == id) return &s;
    return nullptr;
}

}  // namespace

void check_ids(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids)
        if (!is_base_id(t, id) && !find_special(t, id))
            throw KeyError("token id " + std::to_string(id) + " is not in the vocabulary");
}

void append_token_bytes(const Tokenizer& t, uint32_t id, std::string& out) {
    if (is_base_id(t, id)) {
        const uint32_t r = id - t.id_offset;
        out.append(reinterpret_cast<const char*>(t.vocab.bytes_of(r)), t.vocab.length_of(r));
    } else if (const SpecialToken* s = find_special(t, id)) {
        out.append(s->text);
    }
}

size_t decoded_size(const Tokenizer& t, const uint32_t* ids, size_t count) {
    const uint32_t offset = t.id_offset, base = t.vocab.base_count;
    const uint8_t* lengths = t.vocab.token_lengths.data();
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = ids[i];
        if (id - offset < base && id >= offset) {
            total += lengths[id - offset];
        } else if (const SpecialToken* s = find_special(t, id)) {
            total += s->text.size();
        } else {
            throw KeyError("token id " + std::to_string(id) + " is not in the vocabulary");
        }
    }
    return total;
}

void write_decoded(const Tokenizer& t, const uint32_t* ids, size_t count, char* dst, size_t size) {
    const uint32_t offset = t.id_offset, base = t.vocab.base_count;
    const uint8_t* bytes = t.vocab.token_bytes.data();
    const uint32_t* offsets = t.vocab.token_offsets.data();
    const uint8_t* lengths = t.vocab.token_lengths.data();
    // Most tokens are a few bytes long. A memcpy of their exact length is a
    // library call with a size dispatch that costs more than the copy; a
    // fixed 16-byte copy is two vector moves. It may read past the token
    // (while inside the token storage) and write past it (while inside dst):
    // the tokens after it overwrite the surplus.
    constexpr uint32_t kWide = 16;
    const uint32_t wide_source_limit = offsets[base] >= kWide ? offsets[base] - kWide : 0;
    char* const wide_dst_limit = size >= kWide ? dst + (size - kWide) : dst;
    const bool any_wide = offsets[base] >= kWide && size >= kWide;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = ids[i];
        if (id - offset < base && id >= offset) {
            const uint32_t r = id - offset;
            const uint32_t len = lengths[r];
            const uint32_t from = offsets[r];
            if (any_wide && len <= kWide && from <= wide_source_limit && dst <= wide_dst_limit) {
                std::memcpy(dst, bytes + from, kWide);
            } else {
                std::memcpy(dst, bytes + from, len);
            }
            dst += len;
        } else if (const SpecialToken* s = find_special(t, id)) {
            std::memcpy(dst, s->text.data(), s->text.size());
            dst += s->text.size();
        }
    }
}

}  // namespace fennimar
