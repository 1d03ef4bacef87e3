// The piece index and the piece encoders on vocabularies built from the fuzz
// input. The input is: one flag byte, then tokens (a length byte 1..40
// followed by that many bytes; a length byte of 0 ends the list), then a
// query. Flag bit 0 puts all 256 single bytes first (ranks 0..255); bit 1
// writes the records in descending rank order. Repeated byte strings are
// dropped, since the index answers them differently by design.
//
// For the query (and every token followed by the query) at every offset:
// longest_prefix and longest_prefix_utf8 must equal a brute-force search,
// encode_piece and encode_piece_utf8 must give the same ranks, and those
// ranks must spell the query; both may refuse it instead, but only when the
// vocabulary lacks some one-byte token.

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/piece_encoder.h"
#include "fuzz_support.h"
#include "../tests/cpp/support/small_data_files.h"
#include "vocab/vocabulary.h"

using namespace fennimar_fuzz;

namespace {

uint32_t brute(const std::map<std::string, uint32_t, std::less<>>& ranks, size_t longest, std::string_view s) {
    for (size_t len = std::min(s.size(), longest); len > 0; --len) {
        auto it = ranks.find(s.substr(0, len));
        if (it != ranks.end()) return it->second;
    }
    return fennimar::kNoRank;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    std::vector<std::string> tokens;
    std::map<std::string, uint32_t, std::less<>> ranks;
    size_t longest = 0;
    auto add = [&](const std::string& s) {
        if (ranks.emplace(s, static_cast<uint32_t>(tokens.size())).second) tokens.push_back(s);
        longest = std::max(longest, s.size());
    };
    if (flags & 1)
        for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
    size_t pos = 1;
    while (pos < size && tokens.size() < 2000) {
        const size_t len = data[pos++] % 41;
        if (len == 0 || size - pos < len) break;
        add(std::string(reinterpret_cast<const char*>(data + pos), len));
        pos += len;
    }
    if (tokens.empty()) return 0;
    const std::string query(reinterpret_cast<const char*>(data + pos), size - pos);

    std::vector<uint32_t> order;
    for (uint32_t r = 0; r < tokens.size(); ++r) order.push_back(r);
    if (flags & 2) std::reverse(order.begin(), order.end());
    static MemFile file;
    const std::string bytes = fennimar_testdata::vocab_file(tokens, order).bytes;
    fennimar::Vocabulary v;
    try {
        v = fennimar::load_vocabulary(file.write(bytes.data(), bytes.size()).c_str());
    } catch (const std::runtime_error& e) {
        fail(std::string("a valid vocabulary was rejected: ") + e.what(), data, size);
    }

    const bool every_byte = ranks.size() >= 256 && (flags & 1);
    std::vector<std::string> queries = {query};
    for (size_t r = 0; r < tokens.size() && r < 16; ++r) queries.push_back(tokens[tokens.size() - 1 - r] + query);
    for (const std::string& q : queries) {
        const auto* p = reinterpret_cast<const uint8_t*>(q.data());
        const uint32_t n = static_cast<uint32_t>(q.size());
        for (uint32_t off = 0; off < n && off < 48; ++off) {
            const uint32_t want = brute(ranks, longest, std::string_view(q).substr(off));
            if (v.longest_prefix(p + off, n - off) != want)
                fail("longest_prefix differs from brute force at offset " + std::to_string(off) + " of \"" + q + "\"", data, size);
            if (n - off >= 2 && v.longest_prefix_utf8(p + off, n - off) != want)
                fail("longest_prefix_utf8 differs from brute force at offset " + std::to_string(off), data, size);
        }
        // Both encoders spell the whole piece or both refuse it; only a
        // vocabulary without every one-byte token may refuse.
        std::vector<uint32_t> plain, utf8;
        bool plain_refused = false, utf8_refused = false;
        try {
            fennimar::encode_piece(v, p, n, v.longest_prefix(p, n), plain);
        } catch (const std::runtime_error&) {
            plain_refused = true;
        }
        try {
            fennimar::encode_piece_utf8(v, p, n, utf8);
        } catch (const std::runtime_error&) {
            utf8_refused = true;
        }
        if (plain_refused != utf8_refused) fail("only one of encode_piece and encode_piece_utf8 refused", data, size);
        if (plain_refused) {
            if (every_byte) fail("a piece refused by a vocabulary with every one-byte token", data, size);
            continue;
        }
        if (plain != utf8) fail("encode_piece and encode_piece_utf8 differ", data, size);
        std::string spelled;
        for (uint32_t r : plain) {
            if (r >= tokens.size()) fail("rank out of range from encode_piece", data, size);
            spelled += tokens[r];
        }
        if (spelled != q) fail("encode_piece's tokens do not spell the piece", data, size);
    }
    return 0;
}
