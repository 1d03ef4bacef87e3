#pragma once
// SHA-256 (FIPS 180-4) of a byte string or a file: compiled files record
// the digests of the data files they were made from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fennimar {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(const void* data, size_t len);
// The digest of the file's contents, or nothing when it cannot be read.
std::optional<Sha256> sha256_of_file(const std::string& path);

}  // namespace fennimar
