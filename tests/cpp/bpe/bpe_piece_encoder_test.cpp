// The piece encoders against a plain merge-loop BPE: small fixtures for the
// rules, trained vocabularies on both sides of the memo width, the real
// vocabularies and corpus words when present, and several threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <unordered_set>

#include "bpe/piece_encoder.h"
#include "vocab_test_support.h"
#include "vocab/vocabulary.h"

using namespace vocab_test;
using fennimar::encode_piece;
using fennimar::encode_piece_utf8;
using fennimar::kNoRank;
using fennimar::Vocabulary;

namespace {

std::vector<uint32_t> enc(const Vocabulary& v, const std::string& s) {
    std::vector<uint32_t> out;
    const uint32_t n = static_cast<uint32_t>(s.size());
    encode_piece(v, u8(s), n, v.longest_prefix(u8(s), n), out);
    return out;
}
std::vector<uint32_t> enc8(const Vocabulary& v, const std::string& s) {
    std::vector<uint32_t> out;
    encode_piece_utf8(v, u8(s), static_cast<uint32_t>(s.size()), out);
    return out;
}

std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char* d = "0123456789abcdef";
            out += "\\x";
            out += d[c >> 4];
            out += d[c & 15];
        }
    }
    return out;
}
std::string show(const std::vector<uint32_t>& ranks) {
    std::string out = "[";
    for (uint32_t r : ranks) out += (out.size() > 1 ? ", " : "") + std::to_string(r);
    return out + "]";
}

// Both encoders against the reference on every piece; reports the first few
// disagreements and returns how many pieces disagreed.
size_t count_disagreements(const Vocabulary& v, const TokenMap& map, const std::vector<std::string>& pieces,
                           bool report = true) {
    size_t bad = 0;
    for (const std::string& p : pieces) {
        const std::vector<uint32_t> want = reference_bpe(map, p);
        const std::vector<uint32_t> got = enc(v, p);
        const std::vector<uint32_t> got8 = enc8(v, p);
        if (got != want || got8 != want) {
            if (++bad <= 5 && report) {
                ADD_FAILURE() << "piece \"" << show(p) << "\": encode_piece " << show(got) << ", encode_piece_utf8 "
                              << show(got8) << ", reference " << show(want);
            }
        }
    }
    return bad;
}

// Random pieces: concatenations of 2-20 tokens (a third of them cut at a
// random byte), and random byte strings of 1-24 bytes.
std::vector<std::string> random_pieces(const std::vector<std::string>& tokens, uint32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
        std::string s;
        if (rng() % 8 == 0) {
            for (uint32_t k = 1 + rng() % 24; k > 0; --k) s.push_back(static_cast<char>(rng()));
        } else {
            for (uint32_t k = 2 + rng() % 19; k > 0; --k) s += tokens[rng() % tokens.size()];
            if (rng() % 3 == 0) s.resize(1 + rng() % s.size());
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Up to `per_file` distinct words and non-ASCII runs of each corpus text.
std::vector<std::string> corpus_pieces(uint32_t per_file) {
    std::vector<std::string> out;
    const fs::path dir = corpus_dir();
    if (dir.empty()) return out;
    for (const char* name : {"en.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt", "code.txt"}) {
        std::unordered_set<std::string> seen;
        const std::string text = read_file(dir / name).substr(0, 2000000);
        for (std::string& p : rough_pieces(text)) {
            if (p.size() > 200 || !seen.insert(p).second) continue;
            out.push_back(std::move(p));
            if (seen.size() >= per_file) break;
        }
    }
    return out;
}

}  // namespace

// ---- rules on small vocabularies ----

// bc merges before ab, so abc is a + bc although the longest first token is ab.
TEST(PieceEncoder, LaterMergeLosesToEarlierOne) {
    const Vocabulary v = load_tokens({"a", "b", "c", "bc", "ab"});  // ranks 0 1 2 3 4
    EXPECT_EQ(enc(v, "abc"), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(enc8(v, "abc"), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(enc(v, "abcab"), (std::vector<uint32_t>{0, 3, 4}));
    EXPECT_FALSE(v.is_valid_pair(4, 2));  // (ab, c)
    EXPECT_TRUE(v.is_valid_pair(0, 3));   // (a, bc)
}

TEST(PieceEncoder, EdgeCases) {
    // a b c d ab abc cd abcd; byte z has no token.
    const Vocabulary v = load_tokens({"a", "b", "c", "d", "ab", "abc", "cd", "abcd"});
    struct {
        const char* name;
        std::string piece;
        std::vector<uint32_t> want;
    } cases[] = {
        {"empty piece", "", {}},
        {"single byte", "c", {2}},
        {"whole token", "abcd", {7}},
        {"two tokens", "abcdab", {7, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enc(v, c.piece), c.want) << c.name;
        EXPECT_EQ(enc8(v, c.piece), c.want) << c.name;
    }
    // A byte without a token anywhere in the piece is an error, never a
    // shorter result.
    for (const std::string piece : {"zab", "abzab", "abcdz", "z", "ab\xff"}) {
        EXPECT_THROW(enc(v, piece), std::runtime_error) << piece;
        EXPECT_THROW(enc8(v, piece), std::runtime_error) << piece;
    }
    try {
        enc(v, "abcdz");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fennimar: no tokens spell the piece of bytes 61 62 63 64 7a (the vocabulary lacks "
                               "a one-byte token for one of them)");
    }
    // Encoders append; they never clear the output.
    std::vector<uint32_t> out = {99};
    encode_piece(v, u8("abcd"), 4, 7, out);
    encode_piece_utf8(v, u8("ab"), 2, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{99, 7, 4}));
}

// A byte with no one-byte token may still sit inside a longer token; a
// piece is refused only when no spelling covers it.
TEST(PieceEncoder, MissingByteInsideALongerToken) {
    // z has no one-byte token, but "az" is a token.
    const Vocabulary v = load_tokens({"a", "b", "az", "ab", "bb"});
    EXPECT_EQ(enc(v, "azb"), (std::vector<uint32_t>{2, 1}));
    EXPECT_THROW(enc(v, "abz"), std::runtime_error);
}

TEST(PieceEncoder, ThreeByteCharacters) {
    std::vector<std::string> tokens = all_single_bytes();
    tokens.push_back("\xe4\xb8");          // 256
    tokens.push_back("\xe4\xb8\x80");      // 257 U+4E00
    tokens.push_back("\xe4\xba");          // 258
    tokens.push_back("\xe4\xba\x8c");      // 259 U+4E8C
    tokens.push_back("\xe4\xb8\x80\xe4");  // 260
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(enc8(v, "\xe4\xb8\x80"), std::vector<uint32_t>{257});
    EXPECT_EQ(enc8(v, "\xe4\xb8\x80\xe4\xba\x8c"), enc(v, "\xe4\xb8\x80\xe4\xba\x8c"));
    EXPECT_EQ(enc8(v, "\xe4\xb8\x80\xe4\xba\x8c"), reference_bpe(TokenMap(tokens), "\xe4\xb8\x80\xe4\xba\x8c"));
    for (const char* s : {"\xe0\x80\x80", "\xed\xa0\x80\xed\xb0\x80", "\xe4\xb8\x80\xe4\xb8"}) {
        EXPECT_EQ(enc8(v, s), reference_bpe(TokenMap(tokens), s)) << show(s);
    }
}

TEST(PieceEncoder, MemoWidthFollowsRankCount) {
    // 131072 ranks fit in 17 bits; one more needs 18.
    for (uint32_t count : {131072u, 131073u}) {
        std::vector<std::string> tokens = all_single_bytes();
        for (int a = 0; tokens.size() < count; ++a) {
            for (int b = 0; b < 256 && tokens.size() < count; ++b) {
                std::string t{static_cast<char>(a >> 8), static_cast<char>(a), static_cast<char>(b)};
                tokens.push_back(a < 256 ? t.substr(1) : t);
            }
        }
        const Vocabulary v = load_tokens(tokens);
        const bool wide = count > 131072;
        EXPECT_EQ(v.merges.wide_ranks, wide);
        EXPECT_EQ(v.merges.pair_memo.size(), 1u << 20);
        EXPECT_EQ(v.merges.memo_rank_count, count);
        const uint32_t used = static_cast<uint32_t>(
            std::count_if(v.merges.pair_memo.begin(), v.merges.pair_memo.end(), [](auto& w) { return w != 0; }));
        EXPECT_EQ(used, 0u) << "memo not cleared after loading";
        for (uint32_t r : {0u, 300u, count - 1}) EXPECT_EQ(enc(v, tokens[r]), std::vector<uint32_t>{r});
    }
}

// A memo hit must be that pair's answer: slot and tag together identify the
// pair, for every rank the memo can meet, and leave the result bit free.
// Wide vocabularies key the memo by their rank count; pairs it cannot hold
// (a left rank at or above the limit, the one tag with no room) skip it.
TEST(PieceEncoder, MemoProbesIdentifyThePair) {
    std::mt19937_64 rng(5);
    const uint32_t narrow = fennimar::MergeTables::kNarrowRankLimit;
    for (const uint32_t count : {narrow, narrow + 1, 151669u, 200019u, fennimar::kMaxBaseCount}) {
        fennimar::MergeTables m;
        m.set_rank_count(count);
        ASSERT_EQ(m.wide_ranks, count > narrow);
        if (m.wide_ranks) {
            // Every key below the limit fits 35 bits; a larger limit would not.
            ASSERT_LE(uint64_t{m.memo_left_limit} * count, uint64_t{1} << 35);
            ASSERT_TRUE(m.memo_left_limit == count || (uint64_t{m.memo_left_limit} + 1) * count > (uint64_t{1} << 35));
        }
        std::unordered_set<uint64_t> seen, pairs;
        size_t skipped = 0;
        auto probe = [&](uint32_t a, uint32_t b) {
            if (!pairs.insert(uint64_t{a} << 32 | b).second) return;  // drawn before
            if (m.wide_ranks && a >= m.memo_left_limit) return;
            const fennimar::internal::MemoProbe p =
                m.wide_ranks ? fennimar::internal::memo35_probe(a, b, count) : fennimar::internal::memo16_probe(a, b);
            if (p.pattern == 0) {
                ASSERT_TRUE(m.wide_ranks);
                ++skipped;
                return;
            }
            ASSERT_LT(p.slot, fennimar::MergeTables::kMemoSlots);
            ASSERT_EQ(p.pattern & 1u, 0u);
            ASSERT_LE(p.pattern, 0xFFFEu);
            ASSERT_TRUE(seen.insert(uint64_t{p.slot} << 32 | p.pattern).second) << a << ", " << b;
        };
        // Neighbouring ranks (which differ in few bits), the largest keys
        // the memo holds, and random pairs.
        const uint32_t top = m.wide_ranks ? m.memo_left_limit : count;
        for (uint32_t a = 0; a < 600; ++a)
            for (uint32_t b = 0; b < 600; ++b) probe(top - 1 - a, count - 1 - b);
        for (uint32_t a = 0; a < 300; ++a)
            for (uint32_t b = 0; b < 300; ++b) probe(a, b);
        for (int i = 0; i < 400000; ++i) probe(static_cast<uint32_t>(rng() % count), static_cast<uint32_t>(rng() % count));
        EXPECT_LT(skipped, pairs.size() / 1000);
    }
}

// Moving the memo to huge pages starts it from the words it was loaded with
// (entries made since are a cache's to lose), once; later moves do nothing.
// Where the kernel offers no huge pages the memo stays as it is.
TEST(PieceEncoder, MemoMovedToHugePagesStartsFromItsLoadedWords) {
    const size_t n = fennimar::MergeTables::kMemoSlots;
    std::vector<uint32_t> loaded(n);
    for (size_t i = 0; i < n; i += 4093) loaded[i] = static_cast<uint32_t>(i * 2 + 1);
    for (const bool with_pristine : {true, false}) {
        fennimar::PairMemo<uint32_t> memo(n);
        for (size_t i = 0; i < n; ++i) memo[i].store(loaded[i]);
        if (with_pristine) memo.set_pristine(loaded.data());
        memo[5].store(11);  // made after loading
        const auto* before = memo.data();
        memo.move_to_huge_pages();
        const auto* after = memo.data();
        const bool moved = fennimar::HugePageBlock::available();
        EXPECT_EQ(after != before, moved);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t want = !moved ? (i == 5 ? 11u : loaded[i]) : with_pristine ? loaded[i] : 0u;
            ASSERT_EQ(memo[i].load(), want) << i;
        }
        memo[7].store(15);
        memo.move_to_huge_pages();
        EXPECT_EQ(memo.data(), after);
        EXPECT_EQ(memo[7].load(), 15u);
    }
}

// The pair table is the exact inverse of the split table, and splits spell
// their token from two lower ranks.
TEST(PieceEncoder, SplitAndPairTablesAgree) {
    const std::vector<std::string> tokens = trained_tokens(20000, 30000, 3);
    const Vocabulary v = load_tokens(tokens);
    const auto& m = v.merges;
    uint32_t splits = 0;
    for (uint32_t r = 0; r < tokens.size(); ++r) {
        const auto [l, rr] = m.split_table[r];
        if (l == r) {
            EXPECT_EQ(rr, r);
            continue;
        }
        ++splits;
        EXPECT_LT(l, r);
        EXPECT_LT(rr, r);
        EXPECT_EQ(tokens[l] + tokens[rr], tokens[r]);
        EXPECT_EQ(m.merged_rank(l, rr), r);
    }
    EXPECT_EQ(std::count_if(m.pair_table.begin(), m.pair_table.end(), [](uint64_t w) { return w != 0; }), splits);
    EXPECT_GE(m.pair_table.size(), 2 * tokens.size());
    // A trained vocabulary builds every token of two or more bytes by a merge.
    EXPECT_EQ(splits, tokens.size() - 256);
    // Pairs that are no split answer kNoRank, whether or not their filter
    // bit is shared with a present pair: count both kinds to be sure the
    // filter's collisions are exercised and fall through to the table.
    std::vector<std::pair<uint32_t, uint32_t>> present;
    for (uint32_t r = 0; r < tokens.size(); ++r) {
        if (m.split_table[r].left != r) present.emplace_back(m.split_table[r].left, m.split_table[r].right);
    }
    std::sort(present.begin(), present.end());
    uint32_t absent = 0, filtered_out = 0;
    for (uint32_t a = 0; a < 600; ++a) {
        for (uint32_t b = 0; b < 600; ++b) {
            if (std::binary_search(present.begin(), present.end(), std::make_pair(a, b))) continue;
            ++absent;
            const uint64_t bit = fennimar::MergeTables::filter_hash(uint64_t{a} << 18 | b) >> m.pair_filter_shift;
            filtered_out += !((m.pair_filter[bit >> 6] >> (bit & 63)) & 1);
            ASSERT_EQ(m.merged_rank(a, b), fennimar::kNoRank) << a << " " << b;
        }
    }
    EXPECT_GT(filtered_out, 0u);
    EXPECT_GT(absent - filtered_out, 0u);
}

// ---- against the merge-loop reference ----

TEST(PieceEncoder, TrainedNarrowVocabularyMatchesReference) {
    const std::vector<std::string> tokens = trained_tokens(50000, 80000, 2);
    ASSERT_EQ(tokens.size(), 50000u);
    const Vocabulary v = load_tokens(tokens);
    ASSERT_FALSE(v.merges.wide_ranks);
    const TokenMap map(tokens);
    std::mt19937 rng(5);
    std::vector<std::string> pieces = random_pieces(tokens, 30000, 11);
    for (int i = 0; i < 10000; ++i) pieces.push_back(synthetic_word(rng) + synthetic_word(rng));
    EXPECT_EQ(count_disagreements(v, map, pieces), 0u);
    for (uint32_t r = 0; r < tokens.size(); ++r) ASSERT_EQ(enc(v, tokens[r]), std::vector<uint32_t>{r});
}

TEST(PieceEncoder, TrainedWideVocabularyMatchesReference) {
    const std::vector<std::string> tokens = trained_tokens(140000, 200000, 4);
    ASSERT_EQ(tokens.size(), 140000u);
    const Vocabulary v = load_tokens(tokens);
    ASSERT_TRUE(v.merges.wide_ranks);
    const TokenMap map(tokens);
    std::mt19937 rng(6);
    std::vector<std::string> pieces = random_pieces(tokens, 30000, 12);
    for (int i = 0; i < 10000; ++i) pieces.push_back(synthetic_word(rng) + synthetic_word(rng));
    EXPECT_EQ(count_disagreements(v, map, pieces), 0u);
}

TEST(PieceEncoder, TrainedVocabularyOnCorpusWords) {
    const std::vector<std::string> pieces = corpus_pieces(20000);
    if (pieces.empty()) GTEST_SKIP() << "shared corpus not found next to the repository";
    const std::vector<std::string> tokens = trained_tokens(140000, 200000, 4);
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(count_disagreements(v, TokenMap(tokens), pieces), 0u);
}

// The one vocabulary on which the encoder cannot always agree with the merge
// loop. llama3 extends cl100k with tokens that the merge loop forms from a
// part ranked above them: " l\xe1\xbb\xa3i" (104033) = " l" (326) +
// "\xe1\xbb\xa3i" (110555), so the piece " l\xe1\xbb\xa3iCountries" is
// [104033, 72828] by the merge loop (which merges 326 + 110555 as soon as
// 110555 exists) but [326, 110555, 72828] by the encoder, whose splits have
// both parts ranked below the token they build. No split order describes
// such a vocabulary; about 0.6% of random token concatenations differ. The
// bound guards against regressions.
constexpr double kLlama3MaxDisagreement = 0.01;

class RealVocabularyEncoder : public testing::TestWithParam<std::string> {};

TEST_P(RealVocabularyEncoder, MatchesReference) {
    const fs::path file = real_vocab_file(GetParam());
    if (!fs::exists(file)) GTEST_SKIP() << file << " not present (fetch the data first)";
    const std::vector<std::string> tokens = read_tokens(file);
    const Vocabulary v = fennimar::load_vocabulary(file.c_str());
    const TokenMap map(tokens);
    const std::vector<std::string> random = random_pieces(tokens, 100000, 21);
    const std::vector<std::string> words = corpus_pieces(10000);
    if (GetParam() == "llama3") {
        const size_t bad = count_disagreements(v, map, random, /*report=*/false);
        EXPECT_LT(static_cast<double>(bad) / random.size(), kLlama3MaxDisagreement);
        EXPECT_LT(static_cast<double>(count_disagreements(v, map, words, false)) / (words.size() + 1),
                  kLlama3MaxDisagreement);
        return;
    }
    EXPECT_EQ(count_disagreements(v, map, random), 0u);
    EXPECT_EQ(count_disagreements(v, map, words), 0u);
}

INSTANTIATE_TEST_SUITE_P(Real, RealVocabularyEncoder, testing::ValuesIn(real_vocab_names()),
                         [](const auto& info) { return info.param; });

// ---- threads ----

// Several threads encoding the same pieces at once, with a cold memo shared
// between them, get what one thread gets.
TEST(PieceEncoder, ThreadsAgreeWithOneThread) {
    const fs::path o200k = real_vocab_file("o200k");
    const std::vector<std::string> tokens =
        fs::exists(o200k) ? read_tokens(o200k) : trained_tokens(140000, 200000, 4);
    const std::vector<std::string> pieces = random_pieces(tokens, 40000, 31);
    std::vector<std::vector<uint32_t>> expected;
    {
        TempDir dir;
        write_file(dir.path() / "t.vocab", vocab_image(ranked(tokens)));
        const Vocabulary v = fennimar::load_vocabulary((dir.path() / "t.vocab").c_str());
        for (const std::string& p : pieces) expected.push_back(enc(v, p));
    }
    const Vocabulary v = load_tokens(tokens);
    constexpr int kThreads = 4;
    std::vector<std::vector<std::vector<uint32_t>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < pieces.size(); ++i) {
                // Alternate the encoders so both workspaces and the memo are shared.
                results[t].push_back((i + t) % 2 ? enc(v, pieces[i]) : enc8(v, pieces[i]));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(results[t] == expected) << "thread " << t;
}
