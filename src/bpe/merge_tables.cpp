// Building the merge tables and the uncached half of the pair test.

#include "bpe/merge_tables.h"

#include <algorithm>

namespace fennimar {

// Undoes the merges that built a and b, the higher-ranked first (b on a tie).
// At each stage the two tokens meeting at the boundary are looked up: if they
// merge into a token ranked below the merge just undone (below a, or at most
// b), that token would have formed first and a, b cannot both survive.
bool MergeTables::pair_is_valid(uint32_t a, uint32_t b) const {
    if (has_piece_only && (piece_only[a] || piece_only[b])) return false;
    uint32_t limit = kNoRank;
    for (;;) {
        const uint32_t m = merged_rank(a, b);
        if (m != kNoRank && m < limit) return false;
        if (a > b) {
            if (split_table[a].left != a) {
                limit = a;
                a = split_table[a].right;
            } else {
                limit = b + 1;
                if (split_table[b].left == b) return true;
                b = split_table[b].left;
            }
        } else {
            if (split_table[b].left != b) {
                limit = b + 1;
                b = split_table[b].left;
            } else {
                if (split_table[a].left == a) return true;
                limit = a;
                a = split_table[a].right;
            }
        }
    }
}

bool MergeTables::compute_pair(uint32_t a, uint32_t b, uint32_t slot, uint32_t pattern) const {
    const bool valid = pair_is_valid(a, b);
    pair_memo[slot].store(static_cast<uint16_t>(pattern | (valid ? 1u : 0u)), std::memory_order_relaxed);
    return valid;
}

void MergeTables::clear_memo() {
    for (auto& w : pair_memo) w.store(0, std::memory_order_relaxed);
}

void MergeTables::set_rank_count(uint32_t count) {
    wide_ranks = count > kNarrowRankLimit;
    memo_rank_count = count;
    memo_left_limit = count == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, (uint64_t{1} << 35) / count));
}

void MergeTables::build(const PackedTrie& trie, const uint8_t* token_bytes, const uint32_t* token_offsets,
                        const uint8_t* token_lengths, uint32_t count,
                        const std::unordered_map<std::string, uint32_t>& rank_of_bytes,
                        const std::vector<uint32_t>& path) {
    // Longest proper prefix that is a token, by node_rank (a byte string
    // under two ranks answers with the higher one, as the trie does).
    prefix_rank.assign(count, kNoRank);
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t off = token_offsets[r];
        for (uint32_t i = off; i + 1 < token_offsets[r + 1]; ++i) {
            const uint32_t nr = trie.node_rank[path[i]];
            if (nr != kNoRank) prefix_rank[r] = nr;
        }
    }

    uint32_t size = 1;
    while (size < 2 * uint64_t{count}) size *= 2;
    pair_table.assign(size, 0);
    pair_table_mask = size - 1;
    uint32_t filter_log2 = 6;
    while ((uint64_t{1} << filter_log2) < 16 * uint64_t{count}) ++filter_log2;
    pair_filter.assign((uint64_t{1} << filter_log2) / 64, 0);
    pair_filter_shift = 64 - filter_log2;
    set_rank_count(count);
    split_table.clear();
    split_table.reserve(count);
    piece_only.assign(count, false);
    has_piece_only = false;

    // In rank order: the split of m is the longest prefix a of m whose
    // remainder is a token b, both ranked below m and buildable (not
    // piece_only), that may stand next to a.
    // Splits of lower ranks are complete by then, which is all the pair
    // test reads.
    //
    // The remainder is looked up exactly. Without repeated byte strings the
    // packed index answers that (the longest token prefix of the remainder
    // is the remainder itself exactly when it is a token) at a fraction of
    // the cost of hashing a std::string; with them, rank_of_bytes gives the
    // lowest rank as required.
    const bool unique_bytes = rank_of_bytes.size() == count;
    std::string rest;
    auto rank_of = [&](const uint8_t* p, uint32_t n) -> uint32_t {
        if (unique_bytes) {
            const uint32_t r = trie.longest_prefix(p, n);
            return r != kNoRank && token_lengths[r] == n ? r : kNoRank;
        }
        rest.assign(reinterpret_cast<const char*>(p), n);
        const auto it = rank_of_bytes.find(rest);
        return it == rank_of_bytes.end() ? kNoRank : it->second;
    };
    // The remainder after the first candidate prefix depends on the bytes
    // only, so it is looked up for all ranks in one pass first: with no pair
    // test in between, the cache misses of neighbouring ranks overlap.
    std::vector<uint32_t> first_rest(count, kNoRank);
    for (uint32_t m = 0; m < count; ++m) {
        const uint32_t a = prefix_rank[m];
        if (a == kNoRank) continue;
        const uint32_t off = token_offsets[m];
        first_rest[m] = rank_of(token_bytes + off + token_lengths[a], token_offsets[m + 1] - off - token_lengths[a]);
    }
    for (uint32_t m = 0; m < count; ++m) {
        const uint32_t off = token_offsets[m];
        const uint32_t len = token_offsets[m + 1] - off;
        RankPair split{m, m};
        for (uint32_t a = prefix_rank[m]; a != kNoRank; a = prefix_rank[a]) {
            const uint32_t la = token_lengths[a];
            const uint32_t b = a == prefix_rank[m] ? first_rest[m] : rank_of(token_bytes + off + la, len - la);
            if (b == kNoRank) continue;
            if (b < m && a < m && !piece_only[a] && !piece_only[b] && pair_is_valid(a, b)) {
                const uint64_t k = uint64_t{a} << 18 | b;
                uint32_t slot = fib_slot(k, pair_table_mask);
                while (pair_table[slot] != 0 && (pair_table[slot] & ~uint64_t{0x7FFFF}) != (k + 1) << 19) {
                    slot = (slot + 1) & pair_table_mask;
                }
                pair_table[slot] = (k + 1) << 19 | m;
                const uint64_t bit = filter_hash(k) >> pair_filter_shift;
                pair_filter[bit >> 6] |= uint64_t{1} << (bit & 63);
                split = RankPair{a, b};
                break;
            }
        }
        split_table.push_back(split);
        if (split.left == m && len >= 2) {
            bool all_bytes_are_tokens = true;
            for (uint32_t i = off; i < off + len; ++i) {
                all_bytes_are_tokens &= trie.single_byte_rank(token_bytes[i]) != kNoRank;
            }
            piece_only[m] = all_bytes_are_tokens;
            has_piece_only |= all_bytes_are_tokens;
        }
    }
    // A fresh memo: zero words, so no entry from the build survives.
    pair_memo = PairMemo<uint16_t>(kMemoSlots);
}

}  // namespace fennimar
