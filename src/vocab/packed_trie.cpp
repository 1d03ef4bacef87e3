// Construction of the piece index. The loader runs build_byte_trie, checks the
// node count, runs build_units, builds the merge tables, then runs finish().
//
// Node numbering, insertion order and probe order decide only where entries
// land, never what a lookup answers.

#include "vocab/packed_trie.h"

#include <algorithm>

namespace fennimar {

namespace {

// byte_edges never needs more than 2^21 slots: construction stops before the
// trie reaches 2^20 nodes, so fewer than 2^20 edges ever go into it (load
// below 0.5). Without this cap a file of many long tokens would allocate
// gigabytes before being rejected.
constexpr uint32_t kMaxBuildSlots = 1u << 21;

// Smallest power of two >= 1024 with count / size <= 0.45.
uint32_t table_size_for(uint64_t count) {
    uint64_t s = 1024;
    while (static_cast<double>(count) / static_cast<double>(s) > 0.45) s *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(s, uint64_t{1} << 31));
}

// One unit collected before packing.
struct UnitEntry {
    uint64_t key_plus_one;  // (node << 16 | c << 8 | d) + 1
    uint64_t value;         // child << 32 | rank (kNoRank allowed)
};

}  // namespace

uint32_t PackedTrie::child_of(uint32_t node, uint8_t b) const {
    if (node == 0) return root_child[b];
    if (byte_edges.empty()) return 0;
    const uint64_t k = uint64_t{node} << 8 | b;
    for (uint32_t slot = fib_slot(k, byte_edge_mask);; slot = (slot + 1) & byte_edge_mask) {
        const uint64_t w = byte_edges[slot];
        if (w == 0) return 0;
        if ((w >> 32) == k + 1) return static_cast<uint32_t>(w);
    }
}

std::vector<uint8_t> PackedTrie::nodes_with_children() const {
    std::vector<uint8_t> has_child(node_rank.size(), 0);
    for (const uint64_t w : byte_edges) {
        if (w != 0) has_child[((w >> 32) - 1) >> 8] = 1;
    }
    return has_child;
}

uint32_t PackedTrie::exact_rank(const uint8_t* p, size_t n) const {
    if (n == 0 || n > 255) return kNoRank;
    uint32_t node = root_child[p[0]];
    for (size_t i = 1; i < n && node != 0; ++i) node = child_of(node, p[i]);
    return node == 0 ? kNoRank : node_rank[node];
}

bool PackedTrie::build_byte_trie(const uint8_t* token_bytes, const uint32_t* token_offsets, uint32_t count,
                                 std::vector<uint32_t>& path) {
    // Insertion table: twice the token bytes (each byte creates at most one
    // edge), at least 1024, capped (see kMaxBuildSlots).
    const uint64_t total = token_offsets[count];
    uint32_t size = 1024;
    while (size < 2 * total && size < kMaxBuildSlots) size *= 2;
    byte_edges.assign(size, 0);
    byte_edge_mask = size - 1;
    root_child.fill(0);
    node_rank.assign(1, kNoRank);
    path.resize(total);

    // Tokens are inserted byte by byte, kInFlight at a time in lockstep:
    // each step probes byte_edges for one token and prefetches the slot of
    // that token's next byte, so the cache misses of different tokens
    // overlap instead of queuing behind each other. A token entering the
    // window may create nodes before an earlier one finishes; that changes
    // node numbers only, never what a lookup answers.
    constexpr uint32_t kInFlight = 16;
    struct Cursor {
        uint32_t rank, pos, end, node;
    };
    Cursor window[kInFlight];
    uint32_t active = 0, next_rank = 0;
    auto prefetch_next = [&](const Cursor& c) {
        if (c.node != 0 && c.pos < c.end) {
            __builtin_prefetch(&byte_edges[fib_slot(uint64_t{c.node} << 8 | token_bytes[c.pos], byte_edge_mask)]);
        }
    };
    for (;;) {
        while (active < kInFlight && next_rank < count) {
            window[active++] = Cursor{next_rank, token_offsets[next_rank], token_offsets[next_rank + 1], 0};
            ++next_rank;
        }
        if (active == 0) break;
        for (uint32_t w = 0; w < active;) {
            Cursor& c = window[w];
            const uint8_t b = token_bytes[c.pos];
            uint32_t child;
            uint64_t* empty_slot = nullptr;
            if (c.node == 0) {
                child = root_child[b];
            } else {
                const uint64_t k = uint64_t{c.node} << 8 | b;
                child = 0;
                for (uint32_t slot = fib_slot(k, byte_edge_mask);; slot = (slot + 1) & byte_edge_mask) {
                    const uint64_t word = byte_edges[slot];
                    if (word == 0) {
                        empty_slot = &byte_edges[slot];
                        break;
                    }
                    if ((word >> 32) == k + 1) {
                        child = static_cast<uint32_t>(word);
                        break;
                    }
                }
            }
            if (child == 0) {
                if (node_rank.size() + 1 >= kMaxNodes) return false;
                child = static_cast<uint32_t>(node_rank.size());
                node_rank.push_back(kNoRank);
                if (c.node == 0) {
                    root_child[b] = child;
                } else {
                    *empty_slot = ((uint64_t{c.node} << 8 | b) + 1) << 32 | child;
                }
            }
            path[c.pos++] = child;
            c.node = child;
            if (c.pos < c.end) {
                prefetch_next(c);
                ++w;
                continue;
            }
            // A byte string stored under two ranks keeps the higher rank here.
            uint32_t& nr = node_rank[child];
            if (nr == kNoRank || c.rank > nr) nr = c.rank;
            if (next_rank < count) {
                c = Cursor{next_rank, token_offsets[next_rank], token_offsets[next_rank + 1], 0};
                ++next_rank;
                ++w;
            } else {
                c = window[--active];
            }
        }
    }

    // Shrink byte_edges to load 0.45 now that the node count is known.
    const uint32_t shrunk = table_size_for(node_rank.size());
    if (shrunk < byte_edges.size()) {
        std::vector<uint64_t> old = byte_edges.take();
        byte_edges.assign(shrunk, 0);
        byte_edge_mask = shrunk - 1;
        for (const uint64_t w : old) {
            if (w == 0) continue;
            uint32_t slot = fib_slot((w >> 32) - 1, byte_edge_mask);
            while (byte_edges[slot] != 0) slot = (slot + 1) & byte_edge_mask;
            byte_edges[slot] = w;
        }
    }

    // Direct tables for the first two bytes of every lookup.
    two_byte_node.assign(65536, 0);
    two_byte_rank.assign(65536, kNoRank);
    for (uint32_t b0 = 0; b0 < 256; ++b0) {
        const uint32_t x = root_child[b0];
        if (x == 0) continue;
        for (uint32_t b1 = 0; b1 < 256; ++b1) {
            const uint32_t c = child_of(x, static_cast<uint8_t>(b1));
            const uint32_t i = b0 << 8 | b1;
            two_byte_node[i] = c;
            two_byte_rank[i] = (c != 0 && node_rank[c] != kNoRank) ? node_rank[c] : node_rank[x];
        }
    }
    return true;
}

void PackedTrie::build_units(const uint8_t* token_bytes, const uint32_t* token_offsets, uint32_t count,
                             const std::vector<uint32_t>& path) {
    uint64_t odd = 0;
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t len = token_offsets[r + 1] - token_offsets[r];
        if (len >= 3 && (len & 1)) ++odd;
    }
    const uint32_t odd_size = table_size_for(odd);
    odd_tail.assign(odd_size, 0);
    odd_tail_mask = odd_size - 1;

    // Collect the units. A unit (node, c, d) leads to exactly one child node
    // and each child has one such unit, so a bit per node replaces a hash
    // table for telling units already collected from new ones.
    std::vector<UnitEntry> units;
    std::vector<uint64_t> collected((node_rank.size() + 63) / 64, 0);
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t off = token_offsets[r];
        const uint32_t len = token_offsets[r + 1] - off;
        const uint8_t* bytes = token_bytes + off;
        // t(i): the node after the first i bytes of this token.
        auto t = [&](uint32_t i) { return i == 0 ? 0u : path[off + i - 1]; };
        for (uint32_t j = 1; 2 * j + 2 <= len; ++j) {  // units at offsets 2j, 2j + 1
            const uint32_t child = t(2 * j + 2);
            uint64_t& bits = collected[child >> 6];
            const uint64_t bit = uint64_t{1} << (child & 63);
            if (bits & bit) continue;
            bits |= bit;
            const uint64_t k = uint64_t{t(2 * j)} << 16 | uint32_t{bytes[2 * j]} << 8 | bytes[2 * j + 1];
            const uint32_t rank = node_rank[child] != kNoRank ? node_rank[child] : node_rank[t(2 * j + 1)];
            units.push_back(UnitEntry{k + 1, uint64_t{child} << 32 | rank});
        }
        if (len >= 3 && (len & 1)) {
            const uint64_t k = uint64_t{t(len - 1)} << 8 | bytes[len - 1];
            uint32_t slot = fib_slot(k, odd_tail_mask);
            while (odd_tail[slot] != 0 && (odd_tail[slot] >> 19) != k + 1) slot = (slot + 1) & odd_tail_mask;
            // A byte string stored under two ranks keeps the lower rank here.
            if (odd_tail[slot] == 0) odd_tail[slot] = (k + 1) << 19 | r;
        }
    }
    const uint64_t used = units.size();

    // Where rank 262143 would be unreadable in a unit word (see header).
    top_rank_in_units = false;
    top_rank_child = top_rank_parent = kNoNode;
    if (count == kMaxBaseCount) {
        const uint32_t r = kMaxBaseCount - 1;
        const uint32_t off = token_offsets[r];
        const uint32_t len = token_offsets[r + 1] - off;
        if (len >= 4 && len % 2 == 0) {
            top_rank_child = path[off + len - 1];
            top_rank_in_units = true;
        } else if (len >= 3 && len % 2 == 1) {
            top_rank_parent = path[off + len - 2];
            top_rank_byte = token_bytes[off + len - 1];
            top_rank_in_units = true;
        }
    }

    // A unit whose child node has no children of its own stores child 0:
    // the walk then stops there at once, instead of probing unit_edges and
    // odd_tail for entries that cannot exist. (Not for the unit that stands
    // for rank 262143 by its child, which the lookup must recognise.)
    const std::vector<uint8_t> has_child = nodes_with_children();
    for (UnitEntry& e : units) {
        const uint32_t child = static_cast<uint32_t>(e.value >> 32);
        if (!has_child[child] && child != top_rank_child) e.value &= 0xFFFFFFFFu;
    }

    // Pack: grow until no run of occupied slots reaches 2^(bits - 11), which
    // makes the 25 check bits identify a key exactly: two keys with equal
    // check bits differ only in the top 11 bits of the hash, so their home
    // slots lie a non-zero multiple of 2^(bits - 11) apart and cannot both
    // be in reach of one probe.
    uint32_t size = 1u << 17;
    while (static_cast<double>(used) / size > 0.45) size *= 2;
    for (;;) {
        uint32_t bits = 0;
        while ((1u << bits) < size) ++bits;
        unit_edges.assign(size, 0);
        unit_edge_mask = size - 1;
        unit_edge_shift = 36 - bits;
        for (const UnitEntry& e : units) {
            const uint64_t h = unit_hash(e.key_plus_one - 1);
            uint32_t slot = static_cast<uint32_t>(h >> unit_edge_shift);
            while (unit_edges[slot] != 0) slot = (slot + 1) & unit_edge_mask;
            const uint32_t rank = static_cast<uint32_t>(e.value);
            const uint64_t rank_field = rank == kNoRank ? kUnitNoRank : (rank & kUnitNoRank);
            unit_edges[slot] = uint64_t{1} << 63 | (h & 0x1FFFFFF) << 38 | (e.value >> 32) << 18 | rank_field;
        }
        // Longest circular run of occupied slots.
        uint32_t first_empty = 0;
        while (first_empty < size && unit_edges[first_empty] != 0) ++first_empty;
        uint32_t longest = 0;
        if (first_empty == size) {
            longest = size;
        } else {
            uint32_t run = 0;
            for (uint32_t i = 1; i <= size; ++i) {
                if (unit_edges[(first_empty + i) & unit_edge_mask] != 0) {
                    longest = std::max(longest, ++run);
                } else {
                    run = 0;
                }
            }
        }
        if (longest < (1u << (bits - 11))) break;
        size *= 2;
    }
}

void PackedTrie::finish() {
    const std::vector<uint8_t> has_child = nodes_with_children();

    // Three-byte tables, indexed by the 16 payload bits of E0..EF 80..BF 80..BF.
    // The bit is clear where no token goes on past the three bytes: the
    // lookup then stops at once, instead of probing unit_edges for a unit
    // that cannot be there (most CJK characters start no longer token).
    three_byte_goes_on.assign(kThreeByteGoesOnWords, 0);
    three_byte_rank.assign(65536, kNoRank);
    for (uint32_t b0 = 0xE0; b0 <= 0xEF; ++b0) {
        for (uint32_t b1 = 0x80; b1 <= 0xBF; ++b1) {
            const uint32_t y = two_byte_node[b0 << 8 | b1];
            const uint32_t r = two_byte_rank[b0 << 8 | b1];
            for (uint32_t b2 = 0x80; b2 <= 0xBF; ++b2) {
                const uint32_t i = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
                const uint32_t c = y != 0 ? child_of(y, static_cast<uint8_t>(b2)) : 0;
                if (c != 0 && has_child[c]) three_byte_goes_on[i >> 6] |= uint64_t{1} << (i & 63);
                three_byte_rank[i] = (c != 0 && node_rank[c] != kNoRank) ? node_rank[c] : r;
            }
        }
    }
}

}  // namespace fennimar
