#pragma once
// The base vocabulary of an encoding: token storage, the exact-bytes map, the
// piece index and the merge tables. Built once by load_vocabulary() and never
// changed afterwards, apart from the pair-validity memo (a cache).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace fennimar {

constexpr uint32_t kNoRank = 0xFFFFFFFFu;  // "none" in every rank table

class Vocabulary {
public:
    // ---- token storage ----
    std::vector<uint8_t> token_bytes;     // all ranks' bytes, concatenated in rank order
    std::vector<uint32_t> token_offsets;  // base_count + 1 entries
    std::vector<uint8_t> token_lengths;   // base_count entries, 1..255
    uint32_t base_count = 0;
    std::unordered_map<std::string, uint32_t> rank_of_bytes;  // lowest rank per byte string

    Vocabulary() = default;
    Vocabulary(Vocabulary&&) noexcept = default;
    Vocabulary& operator=(Vocabulary&&) noexcept = default;
    Vocabulary(const Vocabulary&) = delete;
    Vocabulary& operator=(const Vocabulary&) = delete;

    // Piece index: rank of the longest token that is a prefix of p[0..n), or
    // kNoRank. longest_prefix_utf8 (n >= 2) answers the same through the
    // three-byte tables when p starts with a three-byte UTF-8 shape.
    uint32_t longest_prefix(const uint8_t* p, uint32_t n) const;
    uint32_t longest_prefix_utf8(const uint8_t* p, uint32_t n) const;

    const uint8_t* bytes_of(uint32_t rank) const { return token_bytes.data() + token_offsets[rank]; }
    uint32_t length_of(uint32_t rank) const { return token_offsets[rank + 1] - token_offsets[rank]; }
};

// Reads a vocabulary file and builds every table. Throws std::runtime_error
// with a message that names the path.
Vocabulary load_vocabulary(const char* path);

}  // namespace fennimar
