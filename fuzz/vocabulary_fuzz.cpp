// The vocabulary loader on arbitrary bytes: it must either accept exactly the
// files an independent reading accepts, with the same token storage and the
// lowest rank per byte string, or throw exactly the message of the first
// problem ("fennimar: bad vocab file (<reason>): <path>"), closing its file
// either way. On an accepted file without repeated byte strings,
// longest_prefix and longest_prefix_utf8 must both agree with a brute-force
// search for every token and for tokens followed by more bytes.

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vocab/vocabulary.h"

using namespace fennimar_fuzz;

namespace {

// Returns "" for a valid file, else the reason of the first problem.
std::string reference(const uint8_t* data, size_t size, std::vector<std::string>& tokens) {
    Reader r{data, size};
    uint32_t n;
    if (!r.u32(n)) return "truncated header";
    if (n == 0 || n > 262144) return "token count out of range (max 262144 ids)";
    // Records are kept by rank in a map: a short input may claim a huge count.
    std::map<uint32_t, std::string> by_rank;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t len;
        std::string bytes;
        uint32_t rank;
        if (!r.u16(len)) return "truncated record";
        if (len == 0 || len > 255) return "token length out of range";
        if (!r.bytes(len, bytes)) return "truncated token bytes";
        if (!r.u32(rank)) return "truncated rank";
        if (rank >= n) return "rank out of range";
        if (!by_rank.emplace(rank, bytes).second) return "duplicate rank";
    }
    if (!r.at_end()) return "trailing bytes";
    for (auto& [rank, bytes] : by_rank) tokens.push_back(std::move(bytes));  // ranks are 0..n-1
    return "";
}

uint32_t brute_longest_prefix(const std::map<std::string, uint32_t>& ranks, const std::string& s) {
    for (size_t len = std::min<size_t>(s.size(), 255); len > 0; --len) {
        auto it = ranks.find(s.substr(0, len));
        if (it != ranks.end()) return it->second;
    }
    return fennimar::kNoRank;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file;
    const std::string& path = file.write(data, size);
    std::vector<std::string> tokens;
    const std::string reason = reference(data, size, tokens);

    fennimar::Vocabulary v;
    try {
        v = fennimar::load_vocabulary(path.c_str());
    } catch (const std::runtime_error& e) {
        if (reason.empty()) fail(std::string("valid file rejected: ") + e.what(), data, size);
        if (e.what() != "fennimar: bad vocab file (" + reason + "): " + path)
            fail(std::string("wrong message: ") + e.what() + " (expected reason: " + reason + ")", data, size);
        check_no_fd_leak(data, size);
        return 0;
    }
    check_no_fd_leak(data, size);
    if (!reason.empty()) fail("malformed file accepted (expected: " + reason + ")", data, size);

    const uint32_t n = static_cast<uint32_t>(tokens.size());
    if (v.base_count != n) fail("base_count differs", data, size);
    if (v.token_offsets.size() != n + 1 || v.token_lengths.size() != n) fail("table sizes differ", data, size);
    std::map<std::string, uint32_t> lowest;
    for (uint32_t r = 0; r < n; ++r) {
        std::string got(reinterpret_cast<const char*>(v.bytes_of(r)), v.length_of(r));
        if (got != tokens[r] || v.token_lengths[r] != tokens[r].size())
            fail("bytes of rank " + std::to_string(r) + " differ", data, size);
        lowest.emplace(tokens[r], r);  // keeps the first, i.e. lowest, rank
    }
    if (v.token_offsets[n] != v.token_bytes.size()) fail("token_offsets does not end at token_bytes' size", data, size);
    if (v.rank_of_bytes.size() != lowest.size()) fail("rank_of_bytes has the wrong size", data, size);
    for (const auto& [bytes, rank] : lowest) {
        auto it = v.rank_of_bytes.find(bytes);
        if (it == v.rank_of_bytes.end() || it->second != rank) fail("rank_of_bytes differs", data, size);
    }

    // Prefix queries: only defined exactly when no byte string repeats.
    if (lowest.size() != n) return 0;
    std::string tail(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
    for (uint32_t r = 0; r < n; ++r) {
        for (const std::string& q : {tokens[r], tokens[r] + tail, tokens[r] + tokens[(r + 1) % n]}) {
            const auto* p = reinterpret_cast<const uint8_t*>(q.data());
            const uint32_t len = static_cast<uint32_t>(q.size());
            const uint32_t want = brute_longest_prefix(lowest, q);
            if (v.longest_prefix(p, len) != want) fail("longest_prefix differs from brute force", data, size);
            if (len >= 2 && v.longest_prefix_utf8(p, len) != want)
                fail("longest_prefix_utf8 differs from brute force", data, size);
        }
    }
    return 0;
}
