// Token-budget helpers on the real encodings (skipped when the data is not
// fetched): chunks tile the text and fit, token starts add up, and the
// streaming decoder's held-back tail follows the UTF-8 rules. The Python
// tests hold the full properties; these run the same paths under the
// sanitizers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/tokenizer.h"
#include "encode/chunk.h"
#include "encode/encode_in_parts.h"
#include "encode/token_offsets.h"
#include "encode/utf8_tail.h"

namespace fennimar {
namespace {

// Runs chunking, truncation, token starts and encoding in parts over generated texts and compares
// them with plain encode_ordinary results. The Budget fixture loads one encoding per parameter
// from data_dir, or skips, and its tests walk the same seeded texts. The UTF-8 tail test at the
// end is a plain table and needs no data.
std::string data_dir() {
    // An empty variable counts as unset, so the search goes on to the next one.
    if (const char* d = std::getenv("FENNIMAR_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/fennimar";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/fennimar";
}

// Encodes the chunk afresh, so the budget check does not lean on the chunker's own counting.
size_t count(const Tokenizer& t, std::string_view text) {
    std::vector<uint32_t> ids;
    t.encode_ordinary(text, ids);
    return ids.size();
}

// Random texts from fragments that reach every kind of piece and cut, then
// random bytes.
std::vector<std::string> texts() {
    const std::vector<std::string> parts = {"Hello", " world", "'s", "  ", "\n", "\nx", "\t", "12345", "!!", "/",
                                            "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81", "\xf0\x9f\x98\x80", "abc "};
    // The fixed seed makes mt19937 give the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (int i = 0; i < 150; ++i) {
        std::string s;
        // Between 0 and 39 fragments, so a text may be empty; the tests have to allow for that.
        for (int k = rng() % 40; k > 0; --k) s += parts[rng() % parts.size()];
        out.push_back(s);
    }
    for (int i = 0; i < 50; ++i) {
        std::string s(rng() % 50, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        out.push_back(s);
    }
    out.push_back(std::string(3000, 'a'));
    return out;
}

class Budget : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        try {
            tok_ = Tokenizer::load(data_dir(), GetParam());
        } catch (const std::exception& e) {
            // A skip in SetUp also keeps the test body from running, so tok_ is not used while
            // null.
            GTEST_SKIP() << GetParam() << " not in the data directory: " << e.what();
        }
    }
    std::unique_ptr<Tokenizer> tok_;
};

TEST_P(Budget, ChunksTileTheTextAndFit) {
    for (const std::string& text : texts()) {
        // A budget of 1 forces the case where one character alone takes more tokens than allowed.
        for (auto [max, overlap] : {std::pair<uint32_t, uint32_t>{1, 0}, {4, 0}, {6, 2}, {64, 0}}) {
            const std::vector<ByteSpan> spans = chunk_spans(*tok_, text, max, overlap);
            if (text.empty()) {
                EXPECT_TRUE(spans.empty());
                continue;
            }
            ASSERT_FALSE(spans.empty());
            EXPECT_EQ(spans.front().begin, 0u);
            EXPECT_EQ(spans.back().end, text.size());
            for (size_t i = 0; i < spans.size(); ++i) {
                const ByteSpan s = spans[i];
                ASSERT_LT(s.begin, s.end);
                const std::string_view chunk(text.data() + s.begin, s.end - s.begin);
                // Over the budget only when the chunk is a single character.
                if (count(*tok_, chunk) > max) {
                    for (size_t k = 1; k < chunk.size(); ++k)
                        EXPECT_EQ(static_cast<uint8_t>(chunk[k]) & 0xC0, 0x80) << GetParam() << " " << text;
                }
                if (i + 1 < spans.size()) {
                    // Without overlap the spans must meet exactly. With overlap the next one may
                    // start inside this one, but it must start later and end later, so the chunks
                    // keep advancing and leave no gap.
                    if (overlap == 0) {
                        EXPECT_EQ(spans[i + 1].begin, s.end);
                    } else {
                        EXPECT_GT(spans[i + 1].begin, s.begin);
                        EXPECT_LE(spans[i + 1].begin, s.end);
                        EXPECT_GT(spans[i + 1].end, s.end);
                    }
                }
            }
            // The first chunk, unless it is over the budget: then nothing.
            const uint64_t first = chunk_spans(*tok_, text, max, 0, 1)[0].end;
            // chunk_spans still returns a character that is over the budget, while
            // truncated_length must not: if the first character takes 2 tokens and max is 1, the
            // expected length is 0.
            const bool over = count(*tok_, std::string_view(text).substr(0, first)) > max;
            EXPECT_EQ(truncated_length(*tok_, text, max), over ? 0 : first) << GetParam() << " " << text;
        }
    }
}

TEST_P(Budget, TokenStartsFollowTheTokens) {
    for (const std::string& text : texts()) {
        std::vector<uint32_t> ids;
        tok_->encode_ordinary(text, ids);
        const std::vector<uint64_t> starts = token_starts(*tok_, text, ids, nullptr, PositionUnit::bytes);
        ASSERT_EQ(starts.size(), ids.size());
        uint64_t at = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            // Without NFC the tokens spell the text itself, so each start is the sum of the
            // earlier lengths: lengths 5, 6 and 1 start at 0, 5 and 11. NFC can change byte
            // counts, as when "e" plus U+0301 shrinks from 3 bytes to 2, so there only the bounds
            // and the order are checked.
            if (!tok_->normalize_nfc) {
                EXPECT_EQ(starts[i], at);
            }
            EXPECT_LE(starts[i], text.size());
            if (i > 0) {
                EXPECT_LE(starts[i - 1], starts[i]);
            }
            at += token_length(*tok_, ids[i]);
        }
        // The limit is out of reach, so the count must be that of the full encoding.
        EXPECT_EQ(count_up_to(*tok_, text, SIZE_MAX), ids.size());
    }
}

// The text given a character at a time until `want` bytes are added, as a
// str reader gives it.
struct WholeCharacters {
    std::string_view text;
    size_t at = 0;
    // May append more than `want`, because the end moves past continuation bytes. For "a" plus a
    // three-byte character and want 2, the goal is 2, the end moves to 4 and the result is false,
    // as nothing is left.
    bool operator()(std::string& out, size_t want) {
        const size_t goal = std::min(text.size(), at + want);
        size_t end = goal;
        while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
        out.append(text.substr(at, end - at));
        at = end;
        return at < text.size();
    }
};

TEST_P(Budget, EncodingInPartsGivesTheWholeTextsIds) {
    std::vector<std::string> all = texts();
    std::string prose, cjk_lines, one_cjk_run;
    for (int i = 0; i < 300; ++i) {
        prose += "The quick brown fox's 12345 jumps\n  over\tthe lazy dog.\n\n";
        cjk_lines += "\xe4\xb8\xad\xe6\x96\x87\xe3\x80\x82\n\xe3\x81\x82\xea\xb0\x80\n\xd0\x96\n";
        one_cjk_run += "\xe4\xb8\xad\xe6\x96\x87\xe3\x80\x82";
    }
    // Long runs with and without line breaks, and both joined, so that parts end in places with
    // few and with many possible cuts.
    all.insert(all.end(), {prose, cjk_lines, one_cjk_run, one_cjk_run + prose + one_cjk_run});
    // Shared by all runs, so the ids must not depend on what an earlier run left in it.
    std::string buffer;
    for (const std::string& text : all) {
        std::vector<uint32_t> whole;
        tok_->encode_ordinary(text, whole);
        for (size_t part_bytes : {1, 5, 64, 4096}) {
            std::vector<uint32_t> ids;
            size_t at = 0;
            for_each_safe_part(buffer, part_bytes, WholeCharacters{text}, [&](std::string_view part) {
                // A failed ASSERT returns from the lambda only; the enclosing test goes on.
                ASSERT_FALSE(part.empty());
                EXPECT_EQ(text.substr(at, part.size()), part);
                at += part.size();
                // The end of the text is not a cut, so it needs no check.
                if (at < text.size()) {
                    EXPECT_TRUE(is_piece_safe_cut(text, at)) << at;
                }
                tok_->encode_ordinary(part, ids);
            });
            // With the substring check above, this shows that the parts cover the text in order,
            // with nothing lost or repeated.
            EXPECT_EQ(at, text.size());
            EXPECT_EQ(ids, whole) << GetParam() << " part_bytes " << part_bytes << ": " << text.substr(0, 80);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Real, Budget, ::testing::Values("cl100k_base", "o200k_base", "qwen3"));

// The expected number is how many leading bytes can be released now. E4 B8 may still become a
// character, so 0; E0 80 cannot, since E0 needs A0 to BF next, so both go out. ED A0 would be a
// surrogate and F4 90 lies above U+10FFFF, so those are released too.
TEST(Utf8Tail, HoldsBackOnlyWhatCanStillComplete) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},           {"a", 1},          {"\xe4", 0},         {"\xe4\xb8", 0},    {"\xe4\xb8\xad", 3},
        {"\xe0\x80", 2},   {"\xe0\xa0", 0},   {"\xed\xa0", 2},     {"\xed\x9f", 0},    {"\xf4\x90", 2},
        {"\xf4\x8f", 0},   {"\xf0\x90\x80", 0}, {"\xc0", 1},       {"\xf5", 1},        {"\x80\x80", 2},
        {"a\xc3", 1},      {"\xc3\xa9\xa9", 3},
    };
    for (const auto& [bytes, complete] : cases)
        EXPECT_EQ(complete_utf8_length(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), complete)
            << testing::PrintToString(bytes);
}

}  // namespace
}  // namespace fennimar
