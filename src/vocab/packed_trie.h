#pragma once
// PackedTrie: the piece index. Answers "which is the longest token that is a
// prefix of these bytes, and what is its rank?" -- the one question the piece
// encoders ask over and over.
//
// It is a byte trie over all tokens kept in flat tables tuned for that
// question:
//   - two direct tables for the first two bytes (two_byte_node/_rank), and a
//     rank table and a bitmap for a first three-byte UTF-8 shape
//     (three_byte_rank/_goes_on), so the start of every piece costs two loads
//     and no hash probe;
//   - `unit_edges`, a packed hash table that follows the trie two bytes (one
//     "unit") at a time: one 64-bit word per edge holding check bits, child and
//     the rank of the longest token ending inside the unit, with no stored key;
//   - `odd_tail`, a small hash table for tokens whose odd length makes them end
//     in the middle of a unit;
//   - the plain byte trie (`byte_edges`, `root_child`, `node_rank`) from which
//     the others are built and which the merge tables walk.
// All tables are built once by load_vocabulary() and are read-only afterwards,
// so lookups need no lock.

#include <array>
#include <cstdint>
#include <vector>

#include "base/table.h"
#include "vocab/rank.h"

namespace fennimar {

class PackedTrie {
public:
    // A trie has at most 2^20 - 1 nodes (root included): node numbers are
    // 20-bit fields in unit_edges words.
    static constexpr uint32_t kMaxNodes = 1u << 20;
    // "No rank" in the 18-bit rank field of a unit_edges word.
    static constexpr uint32_t kUnitNoRank = 0x3FFFF;
    static constexpr uint32_t kNoNode = 0xFFFFFFFFu;

    // ---- byte trie ----
    Table<uint32_t> node_rank;         // per node: rank of the token ending there, or kNoRank
    std::array<uint32_t, 256> root_child{};  // node of the one-byte string b, or 0
    // ((parent << 8 | byte) + 1) << 32 | child. Only the builders walk the
    // byte trie below the root; a trie mapped from a compiled file leaves
    // byte_edges empty, and child_of then finds no child below the root.
    Table<uint64_t> byte_edges;
    uint32_t byte_edge_mask = 0;
    Table<uint32_t> two_byte_node;  // [b0 << 8 | b1]: node of b0 b1, or 0
    Table<uint32_t> two_byte_rank;  // [b0 << 8 | b1]: longest token prefix of b0 b1

    // ---- packed two-byte index ----
    // Word: bits 0-17 rank (kUnitNoRank = none), 18-37 child node (0 when
    // no token goes on past the unit), 38-62 the low 25 bits of the key's
    // hash, 63 occupied.
    Table<uint64_t> unit_edges;
    uint32_t unit_edge_mask = 0;
    uint32_t unit_edge_shift = 0;
    // Word: ((node << 8 | byte) + 1) << 19 | rank (bit 18 is 0).
    Table<uint64_t> odd_tail;
    uint32_t odd_tail_mask = 0;
    Table<uint32_t> three_byte_rank;  // [three-byte index]: longest token prefix of b0 b1 b2
    // Bit [three-byte index]: some token starts with all three bytes and goes
    // on past them; the walk then goes on from two_byte_node[b0 << 8 | b1].
    // Most CJK characters start no longer token, so their lookup reads one
    // line of three_byte_rank and this bitmap, small enough to stay in the
    // core's cache.
    Table<uint64_t> three_byte_goes_on;
    static constexpr uint32_t kThreeByteGoesOnWords = 65536 / 64;

    // Rank 262143 (only in a vocabulary of exactly 262144 tokens) has the same
    // bit pattern as kUnitNoRank in a unit_edges rank field. Rather than lose
    // that token, the index remembers where it would have been stored: the
    // child node of the units that end on it (even length >= 4), or the node
    // and first byte of the units whose middle it is (odd length >= 3). A
    // rank field of kUnitNoRank on exactly those units means 262143. This
    // costs one predictable branch, taken only on units with no token.
    bool top_rank_in_units = false;
    uint32_t top_rank_child = kNoNode;   // node where rank 262143 ends at an even depth
    uint32_t top_rank_parent = kNoNode;  // node one byte before it, at an even depth
    uint8_t top_rank_byte = 0;           // its last byte (odd lengths)

    // ---- lookups ----

    // Rank of the longest token that is a prefix of p[0..n), or kNoRank.
    uint32_t longest_prefix(const uint8_t* p, uint32_t n) const;
    // The same for n >= 2, starting from the three-byte tables when p begins
    // with a three-byte UTF-8 shape (lead byte E0..EF, two bytes 80..BF).
    // Differs from longest_prefix only for a byte string stored under two
    // ranks.
    uint32_t longest_prefix_utf8(const uint8_t* p, uint32_t n) const;
    // Rank of the one-byte token b, or kNoRank (node 0, the root, has none).
    uint32_t single_byte_rank(uint8_t b) const { return node_rank[root_child[b]]; }

    uint32_t node_count() const { return static_cast<uint32_t>(node_rank.size()); }
    // The three-byte index of E0..EF 80..BF 80..BF (its 16 payload bits).
    static uint32_t three_byte_index(const uint8_t* p) {
        return uint32_t{p[0] & 0x0Fu} << 12 | uint32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3Fu);
    }
    bool three_byte_goes_on_at(uint32_t i) const { return (three_byte_goes_on[i >> 6] >> (i & 63)) & 1; }
    // Child of `node` by byte b (root_child for the root), or 0.
    uint32_t child_of(uint32_t node, uint8_t b) const;
    // Rank of exactly the bytes p[0..n) (the higher rank of a byte string
    // stored under two), or kNoRank.
    uint32_t exact_rank(const uint8_t* p, size_t n) const;

    // ---- construction, in the loader's order ----

    // Builds the byte trie, shrinks byte_edges and fills the two-byte tables.
    // path[token_offsets[r] + i] receives the node after the first i + 1
    // bytes of rank r (the later steps use it instead of walking again).
    // Returns false, with the trie unfinished, as soon as it would reach
    // kMaxNodes nodes.
    bool build_byte_trie(const uint8_t* token_bytes, const uint32_t* token_offsets, uint32_t count,
                         std::vector<uint32_t>& path);
    // Fills odd_tail and packs unit_edges.
    void build_units(const uint8_t* token_bytes, const uint32_t* token_offsets, uint32_t count,
                     const std::vector<uint32_t>& path);
    // Fills the three-byte tables.
    void finish();

    // The 36-bit mixing of a unit key (node << 16 | c << 8 | d). Invertible,
    // so distinct keys get distinct hashes.
    static uint64_t unit_hash(uint64_t key) {
        uint64_t x = key ^ (key >> 18);
        uint64_t p = (x * kHashMultiplier36) & ((uint64_t{1} << 36) - 1);
        return p ^ (p >> 18);
    }

private:
    // The unit_edges word for (node, c, d), or 0.
    uint64_t find_unit(uint32_t node, uint8_t c, uint8_t d) const {
        const uint64_t h = unit_hash(uint64_t{node} << 16 | uint32_t{c} << 8 | d);
        const uint64_t want = (h & 0x1FFFFFF) | (uint64_t{1} << 25);
        uint32_t slot = static_cast<uint32_t>(h >> unit_edge_shift);
        for (;;) {
            const uint64_t w = unit_edges[slot];
            if (w == 0 || (w >> 38) == want) return w;
            slot = (slot + 1) & unit_edge_mask;
        }
    }
    // The odd_tail word for (node, b), or 0.
    uint64_t find_odd_tail(uint32_t node, uint8_t b) const {
        const uint64_t k = uint64_t{node} << 8 | b;
        uint32_t slot = fib_slot(k, odd_tail_mask);
        for (;;) {
            const uint64_t w = odd_tail[slot];
            if (w == 0 || (w >> 19) == k + 1) return w;
            slot = (slot + 1) & odd_tail_mask;
        }
    }
    // The rank of an odd-tail hit, else `best`.
    uint32_t odd_tail_or(uint32_t node, uint8_t b, uint32_t best) const {
        const uint64_t w = find_odd_tail(node, b);
        return w ? static_cast<uint32_t>(w & 0x3FFFF) : best;
    }
    // The rank a unit word reports (node and c are the unit's start), else
    // `best`.
    uint32_t unit_rank_or(uint64_t w, uint32_t node, uint8_t c, uint32_t best) const {
        const uint32_t r = static_cast<uint32_t>(w & 0x3FFFF);
        if (r != kUnitNoRank) return r;
        if (top_rank_in_units) {
            const uint32_t child = static_cast<uint32_t>(w >> 18) & 0xFFFFF;
            if (child == top_rank_child || (node == top_rank_parent && c == top_rank_byte)) {
                return kMaxBaseCount - 1;
            }
        }
        return best;
    }
    uint32_t walk_units(const uint8_t* p, uint32_t n, uint32_t node, uint32_t best, uint32_t off = 2) const;
    // Per node of the byte trie: 1 when some token goes on past it.
    std::vector<uint8_t> nodes_with_children() const;
};

// ---- lookups (inline: the piece encoders call them in their inner loops) ----

inline uint32_t PackedTrie::longest_prefix(const uint8_t* p, uint32_t n) const {
    if (n < 2) return n == 0 ? kNoRank : single_byte_rank(p[0]);
    const uint32_t i = uint32_t{p[0]} << 8 | p[1];
    const uint32_t node = two_byte_node[i];
    const uint32_t best = two_byte_rank[i];
    if (node == 0 || n == 2) return best;
    if (n == 3) return odd_tail_or(node, p[2], best);
    return walk_units(p, n, node, best);
}

// Follows units from offset `off` (even; node is the node after p[0..off)).
inline uint32_t PackedTrie::walk_units(const uint8_t* p, uint32_t n, uint32_t node, uint32_t best,
                                       uint32_t off) const {
    for (; off + 2 <= n; off += 2) {
        const uint64_t w = find_unit(node, p[off], p[off + 1]);
        if (w == 0) return odd_tail_or(node, p[off], best);
        best = unit_rank_or(w, node, p[off], best);
        node = static_cast<uint32_t>(w >> 18) & 0xFFFFF;
        if (node == 0) return best;
    }
    return off < n ? odd_tail_or(node, p[off], best) : best;
}

inline uint32_t PackedTrie::longest_prefix_utf8(const uint8_t* p, uint32_t n) const {
    if (n == 2 || (p[0] & 0xF0) != 0xE0 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return longest_prefix(p, n);
    const uint32_t i = three_byte_index(p);
    const uint32_t best = three_byte_rank[i];
    if (n < 4 || !three_byte_goes_on_at(i)) return best;
    const uint32_t node = two_byte_node[uint32_t{p[0]} << 8 | p[1]];
    // The token of the first three bytes is known already, so a missing
    // unit at offset 2 ends the walk without the odd_tail probe that
    // walk_units would make.
    const uint64_t w = find_unit(node, p[2], p[3]);
    if (w == 0) return best;
    const uint32_t child = static_cast<uint32_t>(w >> 18) & 0xFFFFF;
    const uint32_t with_unit = unit_rank_or(w, node, p[2], best);
    return child == 0 ? with_unit : walk_units(p, n, child, with_unit, 4);
}

}  // namespace fennimar
