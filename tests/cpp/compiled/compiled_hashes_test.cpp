// The two hashes of compiled files against published values (XXH64 from
// the xxHash reference implementation, SHA-256 from FIPS 180-4's examples).

#include <gtest/gtest.h>

#include <string>

#include "compiled/checksum.h"
#include "compiled/sha256.h"

namespace {

// Runs the one-shot hash functions on fixed inputs and compares each result with a constant, the
// SHA-256 digests as lowercase hex text so that a mismatch prints readably.
std::string hex(const fennimar::Sha256& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // The high half comes first: 0xe3 gives "e3".
    for (uint8_t b : d) s += std::string{digits[b >> 4], digits[b & 15]};
    return s;
}

TEST(Xxh64, MatchesTheReferenceImplementation) {
    struct Case {
        std::string data;
        uint64_t seed;
        uint64_t want;
    };
    std::string block;
    // Three rounds of every byte value give 768 bytes, which is 24 whole stripes of 32 with no
    // tail; this is also the one case with a nonzero seed.
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 256; ++b) block.push_back(static_cast<char>(b));
    const Case cases[] = {
        {"", 0, 0xef46db3751d8e999ull},
        {"a", 0, 0xd24ec4f1a98c6e5bull},
        {"abc", 0, 0x44bc2cf5ad770999ull},
        {"0123456789abcdef0123456789abcdef0123456789", 0, 0xa76190c3acf08a1cull},  // stripes and a tail
        {block, 7, 0xb1e10f6c5294cd6bull},
    };
    for (const Case& c : cases) EXPECT_EQ(fennimar::xxh64(c.data.data(), c.data.size(), c.seed), c.want) << c.data.size();
}

TEST(Sha256, MatchesThePublishedExamples) {
    EXPECT_EQ(hex(fennimar::sha256("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(fennimar::sha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes the padding and the 8-byte length no longer fit into the first 64-byte block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(fennimar::sha256(two_blocks.data(), two_blocks.size())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Exactly 15625 blocks of 64 bytes, so the padding fills a block of its own.
    const std::string million(1000000, 'a');
    EXPECT_EQ(hex(fennimar::sha256(million.data(), million.size())),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
