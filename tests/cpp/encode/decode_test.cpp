// The fast decoder (decoded_size + write_decoded) against append_bytes, the
// plain two-pass copy. The fast one copies short tokens in fixed 16-byte
// blocks, so the cases gather tokens of every length around that block, the
// last token of the storage and outputs shorter than a block; the result goes
// to a buffer of exactly the decoded size, so that under AddressSanitizer a
// block that reached past the buffer or past the token storage would fail.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/tokenizer.h"
#include "decode_reference.h"
#include "encode/decode.h"
#include "vocab_test_support.h"

namespace fennimar {
namespace {

using vocab_test::all_single_bytes;
using vocab_test::load_tokens;

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string fast_decode(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    const size_t size = decoded_size(t, ids.data(), ids.size());
    std::unique_ptr<char[]> buffer(new char[size]);
    write_decoded(t, ids.data(), ids.size(), buffer.get(), size);
    return std::string(buffer.get(), size);
}

// Base tokens of lengths around the block size; the last rank is two bytes.
std::unique_ptr<Tokenizer> tokenizer_with_every_length(uint32_t id_offset) {
    std::mt19937 rng(3);
    std::vector<std::string> tokens = all_single_bytes();
    for (size_t len : {2, 3, 15, 16, 17, 31, 32, 33, 100, 255})
        for (int k = 0; k < 3; ++k) tokens.push_back(random_bytes(rng, len));
    tokens.push_back("zq");
    auto t = std::make_unique<Tokenizer>();
    t->vocab = load_tokens(tokens);
    t->id_offset = id_offset;
    const uint32_t after_base = id_offset + static_cast<uint32_t>(tokens.size());
    t->specials.push_back({"<|x|>", after_base});
    t->specials.push_back({std::string(64, 's'), after_base + 1});
    if (id_offset > 0) t->specials.push_back({"<s>", 0});
    return t;
}

class FastDecode : public testing::TestWithParam<uint32_t> {};

TEST_P(FastDecode, MatchesAppendBytes) {
    const std::unique_ptr<Tokenizer> t = tokenizer_with_every_length(GetParam());
    std::vector<uint32_t> pool;
    for (uint32_t r = 0; r < t->vocab.base_count; ++r) pool.push_back(t->id_offset + r);
    for (const SpecialToken& s : t->specials) pool.push_back(s.id);
    std::mt19937 rng(9);
    for (size_t n : {0, 1, 2, 3, 7, 16, 17, 300}) {
        for (int round = 0; round < 200; ++round) {
            std::vector<uint32_t> ids(n);
            for (uint32_t& id : ids) id = pool[rng() % pool.size()];
            std::string want;
            append_bytes(*t, ids.data(), ids.size(), want);
            ASSERT_EQ(fast_decode(*t, ids), want) << "n=" << n << " round " << round;
        }
    }
    // The last token of the storage, alone and after a long one.
    const uint32_t last = t->id_offset + t->vocab.base_count - 1;
    EXPECT_EQ(fast_decode(*t, {last}), "zq");
    EXPECT_EQ(fast_decode(*t, {last - 1, last}).size(), 255u + 2u);
}

INSTANTIATE_TEST_SUITE_P(Offsets, FastDecode, testing::Values(0u, 1000u));

TEST(FastDecode, UnknownIdThrowsBeforeWriting) {
    const std::unique_ptr<Tokenizer> t = tokenizer_with_every_length(1000);
    for (uint32_t bad : {1u, 999u, 5000u, 0xFFFFFFFFu}) {
        const std::vector<uint32_t> ids = {1000, bad, 1001};
        try {
            decoded_size(*t, ids.data(), ids.size());
            FAIL() << "expected KeyError for " << bad;
        } catch (const KeyError& e) {
            EXPECT_EQ(std::string(e.what()), "token id " + std::to_string(bad) + " is not in the vocabulary");
        }
    }
}

}  // namespace
}  // namespace fennimar
