// The piece index against a slow scan over every length: small fixtures, a
// trained vocabulary of realistic shape, the real vocabularies when present,
// and a vocabulary of the maximum 262144 tokens.

#include <gtest/gtest.h>

#include <random>

#include "bpe/piece_encoder.h"
#include "vocab_test_support.h"
#include "vocab/vocabulary.h"

using namespace vocab_test;
using fennimar::kNoRank;
using fennimar::PackedTrie;
using fennimar::Vocabulary;

namespace {

uint32_t lp(const Vocabulary& v, const std::string& s) {
    return v.longest_prefix(u8(s), static_cast<uint32_t>(s.size()));
}
uint32_t lp8(const Vocabulary& v, const std::string& s) {
    return v.longest_prefix_utf8(u8(s), static_cast<uint32_t>(s.size()));
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    return out;
}

// Both lookups against the slow scan on one input; returns false (and
// reports) on the first disagreement.
bool agrees(const Vocabulary& v, const TokenMap& map, const std::string& s) {
    const uint32_t want = map.longest_prefix(s);
    const uint32_t got = lp(v, s);
    if (got != want) {
        ADD_FAILURE() << "longest_prefix(" << hex(s) << ") = " << got << ", slow scan " << want;
        return false;
    }
    if (s.size() >= 2 && lp8(v, s) != want) {
        ADD_FAILURE() << "longest_prefix_utf8(" << hex(s) << ") = " << lp8(v, s) << ", slow scan " << want;
        return false;
    }
    return true;
}

// Every token and every proper prefix of every token, random byte strings,
// random UTF-8-shaped strings (valid or not), and random concatenations of
// tokens with their cut-off variants.
void check_against_slow_scan(const Vocabulary& v, const std::vector<std::string>& tokens, uint32_t random_inputs) {
    const TokenMap map(tokens);
    ASSERT_FALSE(map.has_duplicates);
    for (const std::string& t : tokens) {
        for (size_t len = 1; len <= t.size(); ++len) {
            if (!agrees(v, map, t.substr(0, len))) return;
        }
    }
    std::mt19937 rng(12345);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (uint32_t i = 0; i < random_inputs; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:  // random bytes
                for (uint32_t k = pick(12); k > 0; --k) s.push_back(static_cast<char>(rng()));
                break;
            case 1:  // three-byte shapes, including overlong (E0 80 80) and surrogate (ED A0 80) forms
                for (uint32_t k = 1 + pick(5); k > 0; --k) {
                    s.push_back(static_cast<char>(0xE0 + pick(16)));
                    s.push_back(static_cast<char>(0x80 + pick(64)));
                    s.push_back(static_cast<char>(0x80 + pick(64)));
                    if (pick(4) == 0) s.push_back(static_cast<char>(rng()));
                }
                break;
            default: {  // token concatenations, possibly cut or with a stray byte
                for (uint32_t k = 2 + pick(6); k > 0; --k) s += tokens[pick(static_cast<uint32_t>(tokens.size()))];
                if (pick(3) == 0) s.resize(1 + pick(static_cast<uint32_t>(s.size())));
                if (pick(3) == 0) s.insert(pick(static_cast<uint32_t>(s.size())), 1, static_cast<char>(rng()));
            }
        }
        if (!agrees(v, map, s)) return;
    }
    for (const char* shape : {"\xe0\x80\x80", "\xed\xa0\x80", "\xe0\x80\x80\x80", "\xed\xa0\x80\xed\xb0\x80",
                              "\xef\xbf\xbf\xef", "\xe0\x80", "\xe0\x80\x80\xe0\x80\x80\xe0"}) {
        if (!agrees(v, map, shape)) return;
    }
}

// Tokens a, ab, abc, abcde (no abcd) over all single bytes.
std::vector<std::string> abcde_tokens() {
    std::vector<std::string> t = all_single_bytes();
    for (const char* s : {"ab", "abc", "abcde"}) t.push_back(s);
    return t;
}

}  // namespace

TEST(PackedTrie, ChainWithAGap) {
    const Vocabulary v = load_tokens(abcde_tokens());
    const uint32_t a = 'a', ab = 256, abc = 257, abcde = 258;
    struct {
        const char* input;
        uint32_t want;
    } cases[] = {{"a", a}, {"ab", ab}, {"abc", abc}, {"abcd", abc}, {"abcdX", abc}, {"abcde", abcde},
                 {"abcdef", abcde}, {"abX", ab}, {"aXbc", a}};
    for (const auto& c : cases) {
        EXPECT_EQ(lp(v, c.input), c.want) << c.input;
        if (std::string(c.input).size() >= 2) {
            EXPECT_EQ(lp8(v, c.input), c.want) << c.input;
        }
    }
}

TEST(PackedTrie, NothingMatches) {
    std::vector<std::string> tokens = {"a", "b", "ab"};
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(v.longest_prefix(u8("a"), 0), kNoRank);
    EXPECT_EQ(lp(v, "z"), kNoRank);
    EXPECT_EQ(lp(v, "za"), kNoRank);
    EXPECT_EQ(lp8(v, "za"), kNoRank);
    EXPECT_EQ(lp(v, "zab"), kNoRank);
    EXPECT_EQ(v.single_byte_rank('z'), kNoRank);
    EXPECT_EQ(v.single_byte_rank('b'), 1u);
}

// Every token length from 1 to 255 is found exactly, through two-byte,
// unit and odd-tail lookups.
TEST(PackedTrie, EveryTokenLengthFindsItself) {
    std::vector<std::string> tokens = all_single_bytes();
    std::string chain, other;
    for (int len = 2; len <= 255; ++len) {
        chain.push_back(static_cast<char>('a' + len % 26));
        other.push_back(static_cast<char>(0x80 + len % 64));
        if (len % 3 != 0) tokens.push_back("q" + chain.substr(0, len - 1));  // gaps in the chain
        tokens.push_back(std::string("\xe4") + other.substr(0, len - 1));
    }
    const Vocabulary v = load_tokens(tokens);
    check_against_slow_scan(v, tokens, 2000);
    for (uint32_t r = 0; r < tokens.size(); ++r) ASSERT_EQ(lp(v, tokens[r]), r) << tokens[r].size();
}

// A token of length 3 with the three-byte shape is found through odd_tail
// (plain lookup) and through three_byte_rank (UTF-8 lookup).
TEST(PackedTrie, ThreeByteTokenBothWays) {
    std::vector<std::string> tokens = all_single_bytes();
    tokens.push_back("\xe4\xb8");              // 256
    tokens.push_back("\xe4\xb8\x80");          // 257 (U+4E00)
    tokens.push_back("\xe4\xb8\x80\xe4\xb8");  // 258
    tokens.push_back("\xe0\x80\x80");          // 259, an overlong shape
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(lp(v, "\xe4\xb8\x80"), 257u);
    EXPECT_EQ(lp8(v, "\xe4\xb8\x80"), 257u);
    EXPECT_EQ(lp8(v, "\xe4\xb8\x80\xe4"), 257u);
    EXPECT_EQ(lp8(v, "\xe4\xb8\x80\xe4\xb8\x81"), 258u);
    EXPECT_EQ(lp8(v, "\xe4\xb8\x81"), 256u);
    EXPECT_EQ(lp8(v, "\xe0\x80\x80\x80"), 259u);
    EXPECT_EQ(lp8(v, "\xed\xa0\x80"), 0xEDu);
    check_against_slow_scan(v, tokens, 5000);
}

// A three-byte character that starts no longer token answers from the
// three-byte tables alone (its bit clear); one that does, and one whose first
// two bytes only start a token, walk on. The answers stay those of the slow
// scan either way, whatever follows the character.
TEST(PackedTrie, ThreeByteCharacterWithoutLongerTokens) {
    std::vector<std::string> tokens = all_single_bytes();
    tokens.push_back("\xe4\xb8\xad");              // 256 U+4E2D, starts 258
    tokens.push_back("\xe6\x96\x87");              // 257 U+6587, starts nothing longer
    tokens.push_back("\xe4\xb8\xad\xe6\x96\x87");  // 258
    tokens.push_back("\xe5\xad");                  // 259, two bytes of U+5B57 ...
    tokens.push_back("\xe5\xad\x97\xe4");          // 260 ... and a token past them
    const Vocabulary v = load_tokens(tokens);
    const PackedTrie& t = v.trie;
    auto index = [](const char* c) { return PackedTrie::three_byte_index(reinterpret_cast<const uint8_t*>(c)); };
    EXPECT_TRUE(t.three_byte_goes_on_at(index("\xe4\xb8\xad")));
    EXPECT_FALSE(t.three_byte_goes_on_at(index("\xe6\x96\x87")));
    EXPECT_TRUE(t.three_byte_goes_on_at(index("\xe5\xad\x97")));
    EXPECT_FALSE(t.three_byte_goes_on_at(index("\xe5\xad\x98")));  // no token goes past e5 ad 98
    EXPECT_EQ(t.three_byte_rank[index("\xe6\x96\x87")], 257u);
    EXPECT_EQ(lp8(v, "\xe6\x96\x87\xe4\xb8\xad"), 257u);
    EXPECT_EQ(lp8(v, "\xe4\xb8\xad\xe6\x96\x87\xe4"), 258u);
    EXPECT_EQ(lp8(v, "\xe5\xad\x97\xe4\xb8"), 260u);
    EXPECT_EQ(lp8(v, "\xe5\xad\x98\xe4\xb8"), 259u);
    check_against_slow_scan(v, tokens, 5000);
}

TEST(PackedTrie, SingleByteVocabularyHasEmptyUnitTable) {
    const std::vector<std::string> tokens = all_single_bytes();
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(v.trie.unit_edges.size(), 131072u);
    EXPECT_TRUE(std::all_of(v.trie.unit_edges.begin(), v.trie.unit_edges.end(), [](uint64_t w) { return w == 0; }));
    EXPECT_EQ(lp(v, "xyzw"), uint32_t{'x'});
    EXPECT_EQ(lp8(v, "\xe4\xb8\x80\xe4"), 0xE4u);
    EXPECT_EQ(v.trie.node_count(), 257u);
}

// A byte string stored under two ranks: node_rank (and the tables built from
// it) keeps the higher rank, odd_tail the lower one.
TEST(PackedTrie, RepeatedByteStringRanks) {
    std::vector<std::string> tokens = all_single_bytes();
    tokens.push_back("xyz");   // 256
    tokens.push_back("wxyz");  // 257
    tokens.push_back("xyz");   // 258
    tokens.push_back("wxyz");  // 259
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(lp(v, "xyz"), 256u);   // odd tail
    EXPECT_EQ(lp(v, "wxyz"), 259u);  // unit rank field
    EXPECT_EQ(v.rank_of_bytes.at("xyz"), 256u);
}

// Tables that must hold for any vocabulary: run condition of unit_edges,
// table sizes, odd_tail words and the children the walks may go on to.
TEST(PackedTrie, TableInvariants) {
    const std::vector<std::string> tokens = trained_tokens(20000, 30000, 3);
    const Vocabulary v = load_tokens(tokens);
    const PackedTrie& t = v.trie;
    const uint32_t size = static_cast<uint32_t>(t.unit_edges.size());
    ASSERT_EQ(size & (size - 1), 0u);
    EXPECT_GE(size, 131072u);
    EXPECT_EQ(t.unit_edge_mask, size - 1);
    uint32_t bits = 0;
    while ((1u << bits) < size) ++bits;
    EXPECT_EQ(t.unit_edge_shift, 36 - bits);
    uint32_t used = 0, longest = 0, run = 0;
    for (uint32_t i = 0; i < 2 * size; ++i) {  // twice round: runs may wrap
        if (t.unit_edges[i & (size - 1)] != 0) {
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
        if (i < size && t.unit_edges[i] != 0) ++used;
    }
    EXPECT_LT(longest, 1u << (bits - 11));
    EXPECT_LE(used, size * 0.45);
    EXPECT_LE(static_cast<double>(t.node_count()) / t.byte_edges.size(), 0.45);
    std::vector<bool> has_child(t.node_count());
    for (uint64_t w : t.byte_edges) {
        if (w) has_child[((w >> 32) - 1) >> 8] = true;
    }
    uint32_t odd_words = 0;
    for (uint64_t w : t.odd_tail) {
        if (!w) continue;
        ++odd_words;
        EXPECT_EQ((w >> 18) & 1, 0u);
    }
    uint32_t odd_tokens = 0;
    for (const std::string& s : tokens) odd_tokens += s.size() >= 3 && s.size() % 2 == 1;
    EXPECT_EQ(odd_words, odd_tokens);
    // A unit leads to its child node only where some token goes on past it
    // (child 0 ends the walk); the three-byte tables the same.
    uint32_t leaf_units = 0;
    for (uint64_t w : t.unit_edges) {
        if (!w) continue;
        const uint32_t child = static_cast<uint32_t>(w >> 18) & 0xFFFFF;
        EXPECT_TRUE(child == 0 || has_child[child]);
        leaf_units += child == 0;
    }
    EXPECT_GT(leaf_units, 0u);
    for (uint32_t i = 0; i < 65536; ++i) {
        const uint8_t b[3] = {static_cast<uint8_t>(0xE0 | i >> 12), static_cast<uint8_t>(0x80 | ((i >> 6) & 0x3F)),
                              static_cast<uint8_t>(0x80 | (i & 0x3F))};
        const uint32_t y = t.two_byte_node[b[0] << 8 | b[1]];
        const uint32_t c = y != 0 ? t.child_of(y, b[2]) : 0;
        EXPECT_EQ(t.three_byte_goes_on_at(i), c != 0 && has_child[c]) << i;
    }
}

TEST(PackedTrie, TrainedVocabularyAgreesWithSlowScan) {
    const std::vector<std::string> tokens = trained_tokens(100000, 150000, 1);
    ASSERT_EQ(tokens.size(), 100000u);
    const Vocabulary v = load_tokens(tokens);
    check_against_slow_scan(v, tokens, 200000);
}

class RealVocabularyIndex : public testing::TestWithParam<std::string> {};

TEST_P(RealVocabularyIndex, AgreesWithSlowScan) {
    const fs::path file = real_vocab_file(GetParam());
    if (!fs::exists(file)) GTEST_SKIP() << file << " not present (fetch the data first)";
    const std::vector<std::string> tokens = read_tokens(file);
    const Vocabulary v = fennimar::load_vocabulary(file.c_str());
    ASSERT_FALSE(TokenMap(tokens).has_duplicates) << "repeated byte strings; the slow scan cannot give one rank";
    check_against_slow_scan(v, tokens, 100000);
}

INSTANTIATE_TEST_SUITE_P(Real, RealVocabularyIndex, testing::ValuesIn(real_vocab_names()),
                         [](const auto& info) { return info.param; });

// ---- the largest rank, 262143, has the pattern of "no rank" in a unit word ----

namespace {

// 262144 tokens: all single bytes, all byte pairs, then three-byte tokens,
// with `last` as rank 262143 and `extras` just before it.
std::vector<std::string> full_vocabulary(const std::string& last, const std::vector<std::string>& extras) {
    std::vector<std::string> tokens = all_single_bytes();
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) tokens.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    const size_t room = fennimar::kMaxBaseCount - 1 - extras.size();
    for (int a = 0; a < 256 && tokens.size() < room; ++a) {
        for (int b = 0; b < 256 && tokens.size() < room; ++b) {
            for (char c : {'0', '1', '2', '3'}) {
                if (tokens.size() < room) tokens.push_back(std::string{static_cast<char>(a), static_cast<char>(b), c});
            }
        }
    }
    tokens.insert(tokens.end(), extras.begin(), extras.end());
    tokens.push_back(last);
    return tokens;
}

void expect_every_token_encodes_to_itself(const Vocabulary& v, const std::vector<std::string>& tokens) {
    std::vector<uint32_t> out;
    for (uint32_t r = 0; r < tokens.size(); ++r) {
        const std::string& t = tokens[r];
        ASSERT_EQ(lp(v, t), r) << hex(t);
        if (t.size() >= 2) {
            ASSERT_EQ(lp8(v, t), r) << hex(t);
        }
        out.clear();
        fennimar::encode_piece(v, u8(t), static_cast<uint32_t>(t.size()), lp(v, t), out);
        ASSERT_EQ(out, std::vector<uint32_t>{r}) << hex(t);
    }
}

}  // namespace

// Decision: such a vocabulary is accepted and rank 262143 stays visible
// (PackedTrie remembers where its rank would be unreadable).
TEST(PackedTrie, LargestRankOfEvenLengthStaysVisible) {
    const std::vector<std::string> tokens = full_vocabulary("WXYZ", {"WXYZ12"});
    ASSERT_EQ(tokens.size(), 262144u);
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(lp(v, "WXYZ"), 262143u);
    EXPECT_EQ(lp(v, "WXYZ1"), 262143u);
    EXPECT_EQ(lp(v, "WXYZ13"), 262143u);
    EXPECT_EQ(lp8(v, "WXYZ13"), 262143u);
    EXPECT_EQ(lp(v, "WXYZ12"), 262142u);
    expect_every_token_encodes_to_itself(v, tokens);
    check_against_slow_scan(v, tokens, 20000);
}

TEST(PackedTrie, LargestRankOfOddLengthStaysVisible) {
    // "QRSTU" is rank 262143; "QRSTUVW" extends it, "QRSTUV" is no token, so
    // the unit "UV" after "QRST" carries 262143 through its middle node.
    const std::vector<std::string> tokens = full_vocabulary("QRSTU", {"QRSTUVW", "\xe4\xb8\x80\xe4\xb8"});
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(lp(v, "QRSTU"), 262143u);
    EXPECT_EQ(lp(v, "QRSTUV"), 262143u);
    EXPECT_EQ(lp(v, "QRSTUVX"), 262143u);
    EXPECT_EQ(lp8(v, "QRSTUVX"), 262143u);
    EXPECT_EQ(lp(v, "QRSTUVW"), 262141u);
    expect_every_token_encodes_to_itself(v, tokens);
}

TEST(PackedTrie, LargestRankWithThreeByteShape) {
    // Rank 262143 = U+4E00, extended by a five-byte token; the UTF-8 lookup
    // starts from three_byte_rank, the plain one through the unit "80 E4".
    const std::vector<std::string> tokens = full_vocabulary("\xe4\xb8\x80", {"\xe4\xb8\x80\xe4\xb8\x81\xe4"});
    const Vocabulary v = load_tokens(tokens);
    for (const char* s : {"\xe4\xb8\x80", "\xe4\xb8\x80\xe4", "\xe4\xb8\x80\xe4\xb8\x82"}) {
        EXPECT_EQ(lp(v, s), 262143u) << hex(s);
        EXPECT_EQ(lp8(v, s), 262143u) << hex(s);
    }
    expect_every_token_encodes_to_itself(v, tokens);
}
