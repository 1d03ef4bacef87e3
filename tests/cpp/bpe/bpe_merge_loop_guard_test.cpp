// MergeLoopGuard::touches against a plain substring search over the listed
// tokens. The list mixes tokens that share their first two bytes, a two-byte
// token, a token that is a prefix of another and a long one, and the texts
// are drawn from the tokens' own bytes so that near misses are common.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bpe/merge_loop.h"
#include "vocab/vocabulary.h"
#include "vocab_test_support.h"

namespace fennimar {
namespace {

using vocab_test::all_single_bytes;
using vocab_test::load_tokens;
using vocab_test::u8;

TEST(MergeLoopGuard, TouchesMatchesSubstringSearch) {
    std::vector<std::string> tokens = all_single_bytes();
    const std::vector<std::string> listed_texts = {
        "abc", "abd", "abdd", "ab", "xyzzy", "\xd0\xbb\xd0\xb0\xd0\xb3", "\xd0\xbb\xd0\xb5", std::string(40, 'q') + "r",
    };
    const std::vector<std::string> unlisted_texts = {"bc", "abz", "xyz"};
    std::vector<uint32_t> listed;
    for (const std::string& t : listed_texts) {
        listed.push_back(static_cast<uint32_t>(tokens.size()));
        tokens.push_back(t);
    }
    for (const std::string& t : unlisted_texts) tokens.push_back(t);
    const Vocabulary v = load_tokens(tokens);
    MergeLoopGuard guard;
    guard.build(v, listed);
    ASSERT_FALSE(guard.empty());

    const std::string alphabet = "abcdxyzqr \xd0\xbb\xd0\xb0\xb3\xb5";
    std::mt19937 rng(17);
    int touched = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t n = rng() % 50;
        while (text.size() < n) {
            if (rng() % 4 == 0) text += listed_texts[rng() % listed_texts.size()].substr(0, 1 + rng() % 6);
            else text += alphabet[rng() % alphabet.size()];
        }
        bool want = false;
        for (const std::string& t : listed_texts) want |= text.find(t) != std::string::npos;
        touched += want;
        ASSERT_EQ(guard.touches(v, u8(text), static_cast<uint32_t>(text.size())), want) << testing::PrintToString(text);
    }
    // Both answers are common, so neither side of the comparison is idle.
    EXPECT_GT(touched, 2000);
    EXPECT_LT(touched, 18000);
    // A listed token exactly at the end of the piece, and one cut short by it.
    EXPECT_TRUE(guard.touches(v, u8("zzab"), 4));
    EXPECT_FALSE(guard.touches(v, u8("zzab"), 3));
}

}  // namespace
}  // namespace fennimar
