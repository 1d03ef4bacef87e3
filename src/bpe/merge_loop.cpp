#include "bpe/merge_loop.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "bpe/piece_encoder.h"
#include "vocab/vocabulary.h"

namespace fennimar {
namespace {

// Rank of exactly the bytes p[0..n), or kNoRank.
uint32_t exact_rank(const PackedTrie& trie, const uint8_t* p, uint32_t n) {
    if (n == 0 || n > 255) return kNoRank;
    uint32_t node = trie.root_child[p[0]];
    for (uint32_t i = 1; i < n && node != 0; ++i) node = trie.child_of(node, p[i]);
    return node == 0 ? kNoRank : trie.node_rank[node];
}

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

struct Candidate {
    uint32_t rank;   // rank of the merged token
    uint32_t start;  // where the left symbol starts
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
};

// Per-thread scratch, kept between calls.
struct MergeWorkspace {
    std::vector<uint32_t> end_of;   // per start position: end of the symbol starting there, 0 = none
    std::vector<uint32_t> prev_of;  // per start position: start of the previous symbol
    std::vector<uint32_t> rank_of;  // per start position: the symbol's token rank
    std::vector<uint32_t> pair_of;  // per start position: rank of merging with the next symbol
    std::vector<Candidate> heap;
};

thread_local MergeWorkspace tls_workspace;

// Pieces up to this many bytes scan their pairs for the lowest rank at each
// step (quadratic, but with tiny constants); longer ones use a heap so that
// a huge piece stays O(n log n).
constexpr uint32_t kScanLimit = 48;

}  // namespace

void MergeLoopPairs::build(const Vocabulary& v) {
    const PackedTrie& trie = v.trie;
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (uint32_t m = 0; m < v.base_count; ++m) {
        const uint32_t len = v.length_of(m);
        const uint8_t* t = v.bytes_of(m);
        uint32_t node = trie.root_child[t[0]];
        for (uint32_t i = 1; i < len && node != 0; ++i) {
            const uint32_t x = trie.node_rank[node];
            if (x != kNoRank) {
                const uint32_t y = exact_rank(trie, t + i, len - i);
                if (y != kNoRank) pairs.push_back({uint64_t{x} << 18 | y, m});
            }
            node = trie.child_of(node, t[i]);
        }
    }
    uint64_t size = 1024;
    while (size < pairs.size() * 2) size <<= 1;
    slots.assign(size, 0);
    mask = size - 1;
    for (const auto& [key, m] : pairs) {
        uint64_t slot = (key * kGolden >> 40) & mask;
        while (slots[slot] != 0 && (slots[slot] >> 19) != key + 1) slot = (slot + 1) & mask;
        if (slots[slot] == 0 || (slots[slot] & 0x7FFFF) > m) slots[slot] = ((key + 1) << 19) | m;
    }
}

uint32_t MergeLoopPairs::find(uint32_t left, uint32_t right) const {
    const uint64_t key = uint64_t{left} << 18 | right;
    for (uint64_t slot = (key * kGolden >> 40) & mask;; slot = (slot + 1) & mask) {
        const uint64_t w = slots[slot];
        if (w == 0) return kNoRank;
        if ((w >> 19) == key + 1) return static_cast<uint32_t>(w & 0x7FFFF);
    }
}

void encode_piece_merge_loop(const Vocabulary& v, const uint8_t* p, uint32_t n, std::vector<uint32_t>& out) {
    if (n == 0) return;
    const uint32_t whole = v.longest_prefix(p, n);
    if (whole != kNoRank && v.length_of(whole) == n) {
        out.push_back(whole);
        return;
    }
    MergeWorkspace& ws = tls_workspace;
    const MergeLoopPairs& pairs = v.merge_loop_pairs;
    ws.end_of.resize(n + 1);
    ws.prev_of.resize(n + 1);
    ws.rank_of.resize(n + 1);
    ws.pair_of.resize(n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = v.single_byte_rank(p[i]);
        if (r == kNoRank) throw_unspellable_piece(p, n);  // a byte with no token
        ws.rank_of[i] = r;
        ws.end_of[i] = i + 1;
        ws.prev_of[i] = i == 0 ? 0 : i - 1;
    }
    for (uint32_t i = 0; i + 1 < n; ++i) ws.pair_of[i] = pairs.find(ws.rank_of[i], ws.rank_of[i + 1]);
    ws.pair_of[n - 1] = kNoRank;

    auto merge_at = [&](uint32_t s) {  // merges the symbol at s with the next one
        const uint32_t mid = ws.end_of[s];
        const uint32_t e = ws.end_of[mid];
        ws.rank_of[s] = ws.pair_of[s];
        ws.end_of[s] = e;
        ws.end_of[mid] = 0;
        if (e < n) {
            ws.prev_of[e] = s;
            ws.pair_of[s] = pairs.find(ws.rank_of[s], ws.rank_of[e]);
        } else {
            ws.pair_of[s] = kNoRank;
        }
        if (s > 0) {
            const uint32_t q = ws.prev_of[s];
            ws.pair_of[q] = pairs.find(ws.rank_of[q], ws.rank_of[s]);
        }
    };

    if (n <= kScanLimit) {
        for (;;) {
            uint32_t best = kNoRank, at = 0;
            for (uint32_t s = 0; s < n; s = ws.end_of[s])
                if (ws.pair_of[s] < best) best = ws.pair_of[s], at = s;
            if (best == kNoRank) break;
            merge_at(at);
        }
    } else {
        ws.heap.clear();
        auto push = [&](uint32_t s) {
            if (ws.pair_of[s] == kNoRank) return;
            ws.heap.push_back({ws.pair_of[s], s});
            std::push_heap(ws.heap.begin(), ws.heap.end(), std::greater<Candidate>());
        };
        for (uint32_t i = 0; i + 1 < n; ++i) push(i);
        while (!ws.heap.empty()) {
            std::pop_heap(ws.heap.begin(), ws.heap.end(), std::greater<Candidate>());
            const Candidate c = ws.heap.back();
            ws.heap.pop_back();
            // Stale when the symbol is gone or its pair changed since.
            if (ws.end_of[c.start] == 0 || ws.pair_of[c.start] != c.rank) continue;
            merge_at(c.start);
            push(c.start);
            if (c.start > 0) push(ws.prev_of[c.start]);
        }
    }
    for (uint32_t s = 0; s < n; s = ws.end_of[s]) out.push_back(ws.rank_of[s]);
}

std::vector<uint32_t> tokens_the_pair_test_gets_wrong(const Vocabulary& v) {
    std::vector<uint32_t> wrong;
    // Tokens are short, so each token's merge loop runs on small arrays: the
    // rank of every substring comes from one trie walk per start position,
    // and each step scans the adjacent pairs for the lowest rank.
    const PackedTrie& trie = v.trie;
    std::vector<uint32_t> sub;     // sub[i * (len + 1) + k]: rank of bytes [i, k)
    std::vector<uint32_t> bounds;  // symbol boundaries
    std::vector<uint32_t> pair;    // pair[j]: rank of symbols j and j + 1 merged
    for (uint32_t m = 0; m < v.base_count; ++m) {
        const uint32_t len = v.length_of(m);
        if (len < 2) continue;
        const uint8_t* t = v.bytes_of(m);
        const uint32_t w = len + 1;
        sub.assign(static_cast<size_t>(len) * w, kNoRank);
        bool bytes_ok = true;
        for (uint32_t i = 0; i < len; ++i) {
            uint32_t node = trie.root_child[t[i]];
            if (node == 0 || trie.node_rank[node] == kNoRank) bytes_ok = false;
            for (uint32_t k = i + 1; node != 0; ++k) {
                sub[i * w + k] = trie.node_rank[node];
                if (k == len) break;
                node = trie.child_of(node, t[k]);
            }
        }
        bounds.resize(len + 1);
        for (uint32_t i = 0; i <= len; ++i) bounds[i] = i;
        pair.resize(len - 1);
        for (uint32_t j = 0; j + 1 < len; ++j) pair[j] = sub[j * w + j + 2];
        uint32_t last_mid = 0;
        while (bytes_ok && bounds.size() > 2) {
            uint32_t best = kNoRank, at = 0;
            for (uint32_t j = 0; j < pair.size(); ++j)
                if (pair[j] < best) best = pair[j], at = j;
            if (best == kNoRank) break;
            last_mid = bounds[at + 1];
            bounds.erase(bounds.begin() + at + 1);
            pair.erase(pair.begin() + at);
            if (at > 0) pair[at - 1] = sub[bounds[at - 1] * w + bounds[at + 1]];
            if (at < pair.size()) pair[at] = sub[bounds[at] * w + bounds[at + 2]];
        }
        const bool built = bytes_ok && bounds.size() == 2;
        const RankPair split = v.merges.split_table[m];
        // Recorded as buildable although the loop never builds it, built from
        // parts the table does not know, or built by another last merge.
        const bool agrees = built ? (split.left != m && v.length_of(split.left) == last_mid) : split.left == m;
        if (!agrees) wrong.push_back(m);
    }
    return wrong;
}

void MergeLoopGuard::build(const Vocabulary& v, const std::vector<uint32_t>& tokens) {
    tokens_ = tokens;
    first_two_.assign(65536 / 64, 0);
    group_start_.assign(65537, 0);
    auto key_of = [&](uint32_t m) {
        const uint8_t* t = v.bytes_of(m);  // every listed token has two bytes or more
        return static_cast<uint16_t>(t[0] << 8 | t[1]);
    };
    for (uint32_t m : tokens) {
        const uint16_t key = key_of(m);
        first_two_[key >> 6] |= uint64_t{1} << (key & 63);
        ++group_start_[key + 1];
    }
    for (uint32_t k = 0; k < 65536; ++k) group_start_[k + 1] += group_start_[k];
    tokens_by_first_two_.assign(tokens.size(), 0);
    std::vector<uint32_t> next(group_start_.begin(), group_start_.end() - 1);
    for (uint32_t m : tokens) tokens_by_first_two_[next[key_of(m)]++] = m;
}

bool MergeLoopGuard::touches(const Vocabulary& v, const uint8_t* p, uint32_t n) const {
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const uint16_t key = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
        if (!((first_two_[key >> 6] >> (key & 63)) & 1)) continue;
        for (uint32_t g = group_start_[key]; g < group_start_[key + 1]; ++g) {
            const uint32_t m = tokens_by_first_two_[g];
            const uint32_t len = v.length_of(m);
            if (len <= n - i && std::memcmp(p + i, v.bytes_of(m), len) == 0) return true;
        }
    }
    return false;
}

}  // namespace fennimar
