// Parallel batch encode: each text is encoded exactly as a single call would
// encode it, on the batch workers (encode/item_workers.h).

#include <string_view>
#include <vector>

#include "core/tokenizer.h"
#include "encode/item_workers.h"

namespace fennimar {
namespace {

std::vector<uint32_t> encode_one(const Tokenizer& t, std::string_view text, bool with_special) {
    if (with_special) return t.encode_with_special(text);
    std::vector<uint32_t> v;
    v.reserve(id_reservation(text.size()));
    t.encode_ordinary(text, v);
    return v;
}

}  // namespace

std::vector<std::vector<uint32_t>> Tokenizer::encode_batch(const std::vector<std::string_view>& texts,
                                                           uint32_t threads, bool with_special) const {
    std::vector<std::vector<uint32_t>> out(texts.size());
    run_items_in_workers(texts.size(), threads, [&](size_t i) { out[i] = encode_one(*this, texts[i], with_special); });
    return out;
}

}  // namespace fennimar
