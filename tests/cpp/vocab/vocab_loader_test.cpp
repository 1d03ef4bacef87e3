// The vocabulary file loader: every format error with its exact message, the
// token storage, and independence from record order.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <random>

#include "vocab_test_support.h"
#include "vocab/vocabulary.h"

using namespace vocab_test;
using fennimar::kNoRank;
using fennimar::load_vocabulary;
using fennimar::Vocabulary;

namespace {

// Counts the entries of the process's descriptor directory. The total also includes ".", ".." and
// the descriptor that opendir itself holds, so only the difference between two calls has a
// meaning. If the directory cannot be opened the result is 0.
int open_fd_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// The message load_vocabulary throws for a file holding `image`, or "" if it
// loads.
std::string load_error(const TempDir& dir, const std::string& image, const std::string& name = "v.vocab") {
    // Tests that use the default name build the same path themselves for the expected message, so
    // the two must stay in step.
    const fs::path file = dir.path() / name;
    write_file(file, image);
    try {
        load_vocabulary(file.c_str());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The reason stands in parentheses before the path; the tests compare the full text, so any change
// of wording in the loader shows up here.
std::string bad(const std::string& reason, const fs::path& file) {
    return "fennimar: bad vocab file (" + reason + "): " + file.string();
}

}  // namespace

TEST(VocabLoader, EachFormatErrorHasItsMessage) {
    TempDir dir;
    const fs::path file = dir.path() / "v.vocab";
    std::string len0, len256, short_bytes;
    // A file is a 32-bit count followed by records, each a 16-bit length, the token bytes and a
    // 32-bit rank. This image ends right after the length 0, so the length must be rejected before
    // anything further is read.
    put_u32(len0, 1);
    put_u16(len0, 0);
    put_u32(len256, 1);
    put_u16(len256, 256);
    // The record is complete, with its 256 bytes and a rank, so only the length can be at fault.
    // The longest accepted token has 255 bytes.
    len256 += std::string(256, 'x');
    put_u32(len256, 0);
    put_u32(short_bytes, 1);
    // Announces 3 bytes and supplies 2.
    put_u16(short_bytes, 3);
    short_bytes += "ab";
    std::string count_only_max1;
    // One above the limit of 262144 and with no records after it: the count has to be checked
    // before the first record is read.
    put_u32(count_only_max1, 262145);
    std::string count_zero;
    put_u32(count_zero, 0);
    count_zero += vocab_image({{"a", 0}}).substr(4);  // records after a zero count do not matter
    struct Case {
        const char* name;
        // The second argument of vocab_image sets the header count apart from the records given. A
        // count of 2 with no records is a truncated record, while a count of 1 with two records
        // leaves the second as trailing bytes.
        std::string image;
        const char* reason;
    } cases[] = {
        {"empty file", "", "truncated header"},
        {"three bytes", std::string("\x01\x00\x00", 3), "truncated header"},
        {"count 0", count_zero, "token count out of range (max 262144 ids)"},
        {"count 262145", count_only_max1, "token count out of range (max 262144 ids)"},
        {"no records", vocab_image({}, 2), "truncated record"},
        {"length 0", len0, "token length out of range"},
        {"length 256", len256, "token length out of range"},
        {"short token bytes", short_bytes, "truncated token bytes"},
        {"rank equal to count", vocab_image({{"a", 0}, {"b", 2}}), "rank out of range"},
        {"huge rank", vocab_image({{"a", 0xFFFFFFFFu}}), "rank out of range"},
        {"duplicate rank", vocab_image({{"a", 1}, {"b", 0}, {"c", 1}}), "duplicate rank"},
        {"one trailing byte", vocab_image({{"a", 0}}) + "x", "trailing bytes"},
        {"one record too many", vocab_image({{"a", 0}, {"b", 1}}, 1), "trailing bytes"},
    };
    for (const Case& c : cases) {
        // Taken just before the load, so an equal count afterwards shows that the error path
        // closed the file as well.
        const int fds = open_fd_count();
        EXPECT_EQ(load_error(dir, c.image), bad(c.reason, file)) << c.name;
        EXPECT_EQ(open_fd_count(), fds) << c.name << ": file left open";
    }
}

// Cutting a valid file anywhere inside a field reports that field.
TEST(VocabLoader, TruncationInsideEveryField) {
    TempDir dir;
    const fs::path file = dir.path() / "v.vocab";
    const std::vector<Record> records = {{"xyz", 1}, {"ab", 0}, {std::string(255, '\xff'), 2}};
    const std::string image = vocab_image(records);
    // Field ends and the reason for a cut before each: a cut is reported by
    // the first field that does not fit.
    std::vector<std::pair<size_t, const char*>> fields = {{4, "truncated header"}};
    // Running offset of the end of the current field, starting after the 4-byte count. For these
    // records the ends are 4, then 6, 9, 13, then 15, 17, 21, then 23, 278, 282.
    size_t at = 4;
    for (const Record& r : records) {
        fields.push_back({at += 2, "truncated record"});
        fields.push_back({at += r.bytes.size(), "truncated token bytes"});
        fields.push_back({at += 4, "truncated rank"});
    }
    // Guards the table built above: if the file layout changed, the expected reasons below would
    // be wrong.
    ASSERT_EQ(at, image.size());
    for (size_t cut = 0; cut < image.size(); ++cut) {
        const char* reason = nullptr;
        for (auto& [end, why] : fields) {
            // Strictly less, because a cut at the end of a field leaves that field whole. A cut at
            // 4 keeps the header and is reported by the next field, the record length that ends at
            // 6. The last end equals the image size, so a reason is found for every cut.
            if (cut < end) {
                reason = why;
                break;
            }
        }
        EXPECT_EQ(load_error(dir, image.substr(0, cut)), bad(reason, file)) << "cut at " << cut;
    }
    // The uncut image loads, which shows that the errors above come from the cuts alone.
    EXPECT_EQ(load_error(dir, image), "");
}

TEST(VocabLoader, MissingFileNamesThePath) {
    TempDir dir;
    const std::string path = (dir.path() / "no such.vocab").string();
    try {
        load_vocabulary(path.c_str());
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "fennimar: cannot open vocab file: " + path);
    }
}

TEST(VocabLoader, TokenStorageInRankOrder) {
    TempDir dir;
    const fs::path file = dir.path() / "v.vocab";
    // The ranks are given as 2, 0, 1 to show that storage follows rank and not file order. The
    // token with a NUL byte needs its explicit length.
    write_file(file, vocab_image({{"bc", 2}, {"a", 0}, {std::string("\x00\xff", 2), 1}}));
    const Vocabulary v = load_vocabulary(file.c_str());
    EXPECT_EQ(v.base_count, 3u);
    EXPECT_EQ(std::string(v.token_bytes.begin(), v.token_bytes.end()), std::string("a\x00\xff" "bc", 5));
    // One offset more than there are tokens: token r takes the bytes from offsets[r] up to
    // offsets[r + 1], so rank 1 is bytes 1 and 2.
    EXPECT_EQ(v.token_offsets, (std::vector<uint32_t>{0, 1, 3, 5}));
    EXPECT_EQ(v.token_lengths, (std::vector<uint8_t>{1, 2, 2}));
    // The tokens lie back to back without a terminator, so a read from bytes_of must be bounded by
    // length_of.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.bytes_of(2)), v.length_of(2)), "bc");
    EXPECT_EQ(v.rank_of_bytes.size(), 3u);
    EXPECT_EQ(v.rank_of_bytes.at(std::string("\x00\xff", 2)), 1u);
}

// A byte string under two ranks is accepted; the exact map keeps the lower.
TEST(VocabLoader, RepeatedByteStringKeepsLowestRank) {
    std::vector<std::string> tokens = all_single_bytes();
    tokens.resize(30, "xy");
    tokens[10] = "xy";
    tokens[20] = "xy";
    // Gives the remaining tokens distinct strings, so that "xy" is the one repeated here, at ranks
    // 10 and 20.
    for (int r = 21; r < 30; ++r) tokens[r] = "t" + std::to_string(r);
    const Vocabulary v = load_tokens(tokens);
    EXPECT_EQ(v.base_count, 30u);
    EXPECT_EQ(v.rank_of_bytes.at("xy"), 10u);
}

// Ascending, descending and shuffled records give the same vocabulary.
TEST(VocabLoader, RecordOrderDoesNotMatter) {
    std::vector<std::string> tokens = all_single_bytes();
    for (const char* t : {"ab", "abc", "abcd", " the", " then", "\xe4\xb8\x80", "\xe4\xb8\x80\xe4\xb8\x80", "ll"}) {
        tokens.push_back(t);
    }
    std::vector<Record> records = ranked(tokens);
    TempDir dir;
    std::vector<Vocabulary> loaded;
    std::mt19937 rng(7);
    // The same vector is changed in place: first as built, then reversed, then shuffled from the
    // reversed order. Each record keeps its rank, and only its place in the file moves.
    for (int order = 0; order < 3; ++order) {
        if (order == 1) std::reverse(records.begin(), records.end());
        if (order == 2) std::shuffle(records.begin(), records.end(), rng);
        const fs::path file = dir.path() / ("order" + std::to_string(order) + ".vocab");
        write_file(file, vocab_image(records));
        loaded.push_back(load_vocabulary(file.c_str()));
    }
    for (const Vocabulary& v : loaded) {
        EXPECT_EQ(v.token_bytes, loaded[0].token_bytes);
        EXPECT_EQ(v.token_offsets, loaded[0].token_offsets);
        EXPECT_EQ(v.token_lengths, loaded[0].token_lengths);
        EXPECT_EQ(v.rank_of_bytes, loaded[0].rank_of_bytes);
        for (const std::string& t : tokens) {
            // longest_prefix returns a rank, not a length. Given exactly the bytes of a token, the
            // longest match is the token itself, even where shorter ones such as "ab" inside
            // "abcd" also match.
            EXPECT_EQ(v.longest_prefix(u8(t), static_cast<uint32_t>(t.size())), v.rank_of_bytes.at(t));
        }
    }
}

TEST(VocabLoader, TrieTooLargeIsRejected) {
    // 4200 random 255-byte tokens need about 4200 * 255 > 2^20 trie nodes.
    std::mt19937 rng(1);
    std::vector<std::string> tokens = all_single_bytes();
    // 4200 * 255 is 1,071,000, which is 22,424 above 2^20. Tokens that begin alike share nodes,
    // but with 256 possible first bytes that saves only about 4,000 of them. A lower token count
    // could slip under the limit.
    for (int i = 0; i < 4200; ++i) {
        std::string t(255, '\0');
        for (char& c : t) c = static_cast<char>(rng());
        tokens.push_back(t);
    }
    TempDir dir;
    const fs::path file = dir.path() / "big.vocab";
    write_file(file, vocab_image(ranked(tokens)));
    try {
        load_vocabulary(file.c_str());
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        // This text does not have the form that bad() builds, since the file is well formed and
        // only the trie built from it is too big.
        EXPECT_EQ(std::string(e.what()), "fennimar: trie too large for packed e2 (max 2^20 nodes): " + file.string());
    }
}

TEST(VocabLoader, VocabularyMovesWithItsTables) {
    Vocabulary a = load_tokens({"a", "b", "ab"});
    Vocabulary b;
    // Assigns over an existing empty object, and the queries that follow go to b alone, so its
    // lookup tables must have come along with the counts.
    b = std::move(a);
    EXPECT_EQ(b.base_count, 3u);
    // The answer is the rank of "ab", the longest token that begins "abab"; the rest of the text
    // is not consumed.
    EXPECT_EQ(b.longest_prefix(u8("abab"), 4), 2u);
    EXPECT_TRUE(b.is_valid_pair(2, 2));
}
