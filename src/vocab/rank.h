#pragma once
// Ranks: positions in the base vocabulary, 0 .. base_count - 1.

#include <cstdint>

namespace fennimar {

constexpr uint32_t kNoRank = 0xFFFFFFFFu;  // "none" in every rank table
constexpr uint32_t kMaxBaseCount = 262144;  // ranks fit in 18 bits

// The Fibonacci multiplier shared by the flat hash tables of the index and
// the merge tables (and its low 36 bits, used where keys have 36 bits).
constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kHashMultiplier36 = 0x97F4A7C15ull;

// Home slot of a key in a table of mask + 1 slots: the top 24 bits of the
// 64-bit product, masked.
inline uint32_t fib_slot(uint64_t key, uint32_t mask) {
    return static_cast<uint32_t>((key * kHashMultiplier) >> 40) & mask;
}

}  // namespace fennimar
