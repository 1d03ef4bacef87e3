#include "encode/decode.h"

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

void append_bytes(const Tokenizer& t, const uint32_t* ids, size_t count, std::string& out) {
    const uint32_t offset = t.id_offset, base = t.vocab.base_count;
    const uint8_t* bytes = t.vocab.token_bytes.data();
    const uint32_t* offsets = t.vocab.token_offsets.data();
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = ids[i];
        if (id >= offset && id - offset < base) {
            const uint32_t r = id - offset;
            out.append(reinterpret_cast<const char*>(bytes + offsets[r]), offsets[r + 1] - offsets[r]);
        } else if (const SpecialToken* s = find_special(t, id)) {
            out.append(s->text);
        }
    }
}

}  // namespace fennimar
