// Encoding arbitrary bytes with a real vocabulary (FENNIMAR_FUZZ_ENCODING,
// loaded once per process from the data directory):
//  - no crash, and every id is a base token id;
//  - decoding the ids gives back the input, or its NFC form for an encoding
//    that normalizes (the normalizer's output is then the input it encoded);
//  - encode_ordinary only appends to the caller's vector;
//  - encode_with_special round-trips too (for a normalizing encoding: equals
//    encode_ordinary when no special-token string occurs);
//  - the piece index and the two piece encoders agree with each other on the
//    input taken as one piece: longest_prefix and longest_prefix_utf8 at every
//    offset (and a brute-force search at the first offsets), encode_piece and
//    encode_piece_utf8.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/piece_encoder.h"
#include "core/tokenizer.h"
#include "../tests/cpp/support/decode_reference.h"
#include "encode/decode.h"
#include "encode/find_substring.h"
#include "fuzz_support.h"
#include "unicode/nfc.h"

#ifndef FENNIMAR_FUZZ_ENCODING
#error "define FENNIMAR_FUZZ_ENCODING to the encoding to fuzz"
#endif

using namespace fennimar_fuzz;

namespace {

std::unique_ptr<fennimar::Tokenizer> g_tok;

uint32_t brute_longest_prefix(const fennimar::Vocabulary& v, const uint8_t* p, uint32_t n) {
    for (uint32_t len = std::min<uint32_t>(n, 255); len > 0; --len) {
        auto it = v.rank_of_bytes.find(std::string(reinterpret_cast<const char*>(p), len));
        if (it != v.rank_of_bytes.end()) return it->second;
    }
    return fennimar::kNoRank;
}

void check_piece_index(const fennimar::Vocabulary& v, const uint8_t* data, size_t size) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, 600));
    for (uint32_t off = 0; off < n; ++off) {
        const uint32_t rest = n - off;
        const uint32_t a = v.longest_prefix(data + off, rest);
        if (rest >= 2 && v.longest_prefix_utf8(data + off, rest) != a)
            fail("longest_prefix_utf8 differs from longest_prefix at offset " + std::to_string(off), data, size);
        if (off < 8 && brute_longest_prefix(v, data + off, rest) != a)
            fail("longest_prefix differs from brute force at offset " + std::to_string(off), data, size);
    }
    for (uint32_t off : {0u, 1u}) {
        if (off >= n) break;
        std::vector<uint32_t> plain, utf8;
        fennimar::encode_piece(v, data + off, n - off, v.longest_prefix(data + off, n - off), plain);
        fennimar::encode_piece_utf8(v, data + off, n - off, utf8);
        if (plain != utf8) fail("encode_piece and encode_piece_utf8 differ at offset " + std::to_string(off), data, size);
    }
}

bool holds_special_text(const fennimar::Tokenizer& t, std::string_view text) {
    for (const auto& s : t.specials)
        if (fennimar::find_substring(text, s.text, 0) != std::string_view::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = data_dir();
    try {
        g_tok = fennimar::Tokenizer::load(dir, FENNIMAR_FUZZ_ENCODING);
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        if (msg.find("cannot open") == std::string::npos && msg.find("unknown encoding") == std::string::npos) {
            std::fprintf(stderr, "encode fuzz (%s): the data does not load: %s\n", FENNIMAR_FUZZ_ENCODING, e.what());
            std::abort();
        }
        std::fprintf(stderr, "encode fuzz (%s): skipped, data missing: %s\n", FENNIMAR_FUZZ_ENCODING, e.what());
        std::exit(kSkipExitCode);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fennimar::Tokenizer& t = *g_tok;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<uint32_t> ids = {0xDEADBEEF};
    t.encode_ordinary(text, ids);
    if (ids[0] != 0xDEADBEEF) fail("encode_ordinary changed an id already in the vector", data, size);
    ids.erase(ids.begin());
    for (uint32_t id : ids)
        if (id - t.id_offset >= t.vocab.base_count) fail("id " + std::to_string(id) + " is not a base token", data, size);

    std::string expected(text);
    if (t.normalize_nfc && size != 0 && fennimar::nfc_quick_check(t.nfc_table, text.data(), size)) {
        expected.clear();
        fennimar::nfc_normalize(t.nfc_table, text.data(), size, expected);
    }
    std::string back;
    fennimar::append_bytes(t, ids.data(), ids.size(), back);
    if (back != expected) fail("decode(encode_ordinary(x)) differs from x" + std::string(t.normalize_nfc ? " (after NFC)" : ""), data, size);

    const std::vector<uint32_t> with_special = t.encode_with_special(text);
    if (!t.normalize_nfc) {
        std::string back2;
        fennimar::append_bytes(t, with_special.data(), with_special.size(), back2);
        if (back2 != text) fail("decode(encode_with_special(x)) differs from x", data, size);
        // The block-copying decoder, into a buffer of exactly its size.
        const size_t n = fennimar::decoded_size(t, with_special.data(), with_special.size());
        std::unique_ptr<char[]> fast(new char[n]);
        fennimar::write_decoded(t, with_special.data(), with_special.size(), fast.get(), n);
        if (std::string_view(fast.get(), n) != text) fail("write_decoded differs from append_bytes", data, size);
    } else if (!holds_special_text(t, text) && with_special != ids) {
        fail("encode_with_special differs from encode_ordinary without special-token text", data, size);
    }

    check_piece_index(t.vocab, data, size);
    return 0;
}
