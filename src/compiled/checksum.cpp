/*
 * Hashes a byte buffer in one pass. Whole 32-byte blocks run through four separate accumulators,
 * which are then folded into one word; the remaining bytes are mixed in by steps of eight, four
 * and one, and a last series of shifts and multiplications spreads the bits. Arithmetic wraps
 * modulo 2^64, and no state outlives a call.
 */
#include "compiled/checksum.h"

#include "base/little_endian.h"

namespace fennimar {
namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

// r must lie in 1 to 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t round(uint64_t acc, uint64_t input) {
    acc += input * kP2;
    acc = rotl(acc, 31);
    return acc * kP1;
}

inline uint64_t merge_round(uint64_t acc, uint64_t v) {
    acc ^= round(0, v);
    return acc * kP1 + kP4;
}

}  // namespace

uint64_t xxh64(const void* data, size_t len, uint64_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint8_t* const end = p + len;
    uint64_t h;
    if (len >= 32) {
        uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
        const uint8_t* const limit = end - 32;
        // A first block is certain here, so the test comes last. With len 70, limit is p + 38: two
        // blocks are read and 6 bytes remain.
        do {
            v1 = round(v1, load_le64(p));
            v2 = round(v2, load_le64(p + 8));
            v3 = round(v3, load_le64(p + 16));
            v4 = round(v4, load_le64(p + 24));
            p += 32;
        } while (p <= limit);
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge_round(h, v1);
        h = merge_round(h, v2);
        h = merge_round(h, v3);
        h = merge_round(h, v4);
    } else {
        h = seed + kP5;
    }
    h += static_cast<uint64_t>(len);
    for (; p + 8 <= end; p += 8) {
        h ^= round(0, load_le64(p));
        h = rotl(h, 27) * kP1 + kP4;
    }
    if (p + 4 <= end) {
        h ^= uint64_t{load_le32(p)} * kP1;
        h = rotl(h, 23) * kP2 + kP3;
        p += 4;
    }
    for (; p < end; ++p) {
        h ^= uint64_t{*p} * kP5;
        h = rotl(h, 11) * kP1;
    }
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

}  // namespace fennimar
