#pragma once
// The 64-bit checksum of compiled files: XXH64 (Yann Collet's xxHash, 64-bit
// variant), chosen because it checks tens of megabytes in a few
// milliseconds, far faster than a cryptographic hash, while catching every
// accidental change a checksum is for. The result equals the published
// algorithm's for the same seed, so files can be checked with other tools.

#include <cstddef>
#include <cstdint>

namespace fennimar {

uint64_t xxh64(const void* data, size_t len, uint64_t seed = 0);

}  // namespace fennimar
