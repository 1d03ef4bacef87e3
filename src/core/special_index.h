#pragma once
// An index of an encoding's special-token texts that finds them in a text in
// one linear pass, whatever the number of tokens or occurrences.
//
// The plain search (for each token, memchr its first byte and memcmp) costs a
// scan of the rest of the text per token after every occurrence: 100000
// "<|endoftext|>" in a row took minutes, and o200k_harmony's 1090 tokens
// meant 1090 scans of every text. Here the tokens are grouped by first byte;
// each group keeps the next position of its byte, and at such a position a
// hash lookup per distinct token length tells which tokens start there. The
// answers are the plain search's: the leftmost occurrence, and at one position
// the token listed first.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/special_token.h"

namespace fennimar {

class SpecialIndex {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    void build(const std::vector<SpecialToken>& specials);

    // Index (into specials) of the first token whose text is exactly s, or kNone.
    uint32_t find_text(std::string_view s) const;

    // Walks the active tokens' leftmost occurrences from a position onwards.
    // active[i] says whether token i takes part (tokens with equal texts must
    // agree); an empty vector means all do.
    class Scanner {
    public:
        Scanner(const SpecialIndex& index, std::string_view text, const std::vector<uint8_t>& active);
        // The leftmost occurrence starting at or after `from`: sets pos and
        // token and returns true, or returns false when there is none.
        bool next(size_t from, size_t& pos, uint32_t& token);

    private:
        const SpecialIndex& index_;
        std::string_view text_;
        const std::vector<uint8_t>& active_;
        std::vector<size_t> next_pos_;  // per group: next candidate position (npos: none left)
        std::vector<uint8_t> group_on_;
    };

    // Marks occurs[i] for every token i whose text occurs anywhere in text
    // (overlapping occurrences included). occurs is resized to the token count.
    void mark_occurring(std::string_view text, std::vector<uint8_t>& occurs) const;

    bool empty() const { return token_count_ == 0; }

private:
    struct Group {
        uint8_t first_byte = 0;
        std::vector<uint32_t> lengths;                            // distinct, ascending
        std::unordered_map<std::string, uint32_t> first_by_text;  // text -> first listed index
        std::vector<uint32_t> members;                            // every index in the group
    };
    // The earliest-listed token starting at pos in group g (restricted to the
    // active ones), or kNone.
    uint32_t match_at(const Group& g, std::string_view text, size_t pos, const std::vector<uint8_t>& active) const;

    std::vector<Group> groups_;
    std::array<int32_t, 256> group_of_byte_{};
    std::unordered_map<std::string, uint32_t> first_by_text_;
    size_t token_count_ = 0;
};

}  // namespace fennimar
