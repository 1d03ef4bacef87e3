// The piece cache against the encoders it shortcuts: whole texts through the
// production driver (cache on, run twice so the second pass is mostly hits)
// must give exactly what the same scanner gives with an uncached sink. Real
// vocabularies and the shared corpus join in when present; random texts
// built from a small set of fragments make pieces repeat and collide.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "small_data_files.h"
#include "bpe/piece_cache.h"
#include "compiled/warm_piece_cache.h"
#include "core/tokenizer.h"
#include "scan/piece_handoff.h"
#include "scan/scan_and_encode.h"
#include "scan/scan_pieces.h"
#include "vocab_test_support.h"

namespace fennimar {
namespace {

using Ids = std::vector<uint32_t>;

Ids cached(const Tokenizer& t, const std::string& text) {
    Ids out;
    scan_and_encode(t.vocab, t.uniclass, t.uniclass_o200k, t.scan_o200k, t.scan_llama3, t.scan_qwen, t.scan_tekken,
                    text.data(), static_cast<uint32_t>(text.size()), out);
    return out;
}

Ids uncached(const Tokenizer& t, const std::string& text) {
    Ids out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<uint32_t>(text.size());
    EncodingSink sink(t.vocab, bytes, len, out, nullptr);
    scan_pieces(t.uniclass, t.uniclass_o200k, t.scan_o200k, t.scan_llama3, t.scan_qwen, t.scan_tekken, bytes, len,
                sink);
    return out;
}

std::vector<std::string> random_texts(uint32_t seed) {
    const std::vector<std::string> fragments = {
        "the", " the", "a", " cat", "'s", "ing", " ", "  ", "\n", "{\n", "();", "123", "4", ".", "!!",
        "\xe4\xb8\xad", "\xe6\x96\x87\xe5\xad\x97", "\xd0\xbf\xd1\x80\xd0\xb8", " \xd0\xbc\xd0\xb8\xd1\x80",
        "\xc3\xa9t\xc3\xa9", "\xff", "\xe4\xb8", "\xf0\x9f\x98\x80", "abcdefghijklmnopq", "0123456789abcdef",
        // Pieces for the long table: 17 to 32 bytes, some of more ranks than it holds.
        " \xd0\xb8\xd0\xbd\xd1\x84\xd0\xbe\xd1\x80\xd0\xbc\xd0\xb0\xd1\x86\xd0\xb8\xd0\xb8",
        "\xd0\xb3\xd0\xbe\xd1\x81\xd1\x83\xd0\xb4\xd0\xb0\xd1\x80\xd1\x81\xd1\x82\xd0\xb2\xd0\xb0",
        " Internationalisierungs", "qxzjvkwqxzjvkwqxzjvkwqxzjvkwqxz", "abcdefghijklmnopqrstuvwxyzabcdef"};
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        std::string t;
        const int parts = 1 + static_cast<int>(rng() % 400);
        for (int j = 0; j < parts; ++j) t += fragments[rng() % fragments.size()];
        texts.push_back(t);
    }
    std::string bytes(20000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    texts.push_back(bytes);
    std::string lower(20000, 'a');
    for (char& c : lower) c = static_cast<char>('a' + rng() % 26);
    texts.push_back(lower);
    return texts;
}

// Counting goes through the same sink, its ranks dropped in batches.
uint64_t counted(const Tokenizer& t, const std::string& text) {
    return scan_and_count(t.vocab, t.uniclass, t.uniclass_o200k, t.scan_o200k, t.scan_llama3, t.scan_qwen,
                          t.scan_tekken, text.data(), static_cast<uint32_t>(text.size()));
}

void expect_cache_agrees(const Tokenizer& t, const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
        const Ids expected = uncached(t, texts[i]);
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(cached(t, texts[i]), expected) << t.name << ": text " << i << ", pass " << pass;
        }
        ASSERT_EQ(counted(t, texts[i]), expected.size()) << t.name << ": text " << i;
    }
}

// Every seeded entry holds what its piece's encoder gives; returns how many
// slots the seed fills.
size_t expect_seed_agrees(const Tokenizer& t) {
    const Table<PieceCache::Entry>& seed = t.vocab.piece_cache_seed;
    EXPECT_EQ(seed.size(), PieceCache::kSlots) << t.name;
    size_t filled = 0;
    for (size_t i = 0; i < seed.size(); ++i) {
        const PieceCache::Entry& e = seed[i];
        if (e.length == 0) continue;
        ++filled;
        uint8_t bytes[16];
        std::memcpy(bytes, e.word, sizeof bytes);
        const PieceCache::Key key = PieceCache::key_of(bytes, e.length, e.length);
        EXPECT_TRUE(PieceCache::holds(e, key) && PieceCache::slot_index(key) == i) << t.name << ": slot " << i;
        Ids want;
        encode_piece_by_route(t.vocab, bytes, e.length, want);
        EXPECT_EQ(Ids(e.ranks, e.ranks + e.count), want) << t.name << ": slot " << i;
    }
    return filled;
}

TEST(PieceCache, SmallEncodingsAgreeWithUncachedEncoders) {
    fennimar_testdata::TempDir dir;
    for (const char* scanner : {"cl100k", "o200k", "llama3", "qwen", "tekken"}) {
        const std::string name = std::string("small_") + scanner;
        fennimar_testdata::write_small_encoding(dir.path(), name, scanner);
        const auto t = Tokenizer::load(dir.path(), name);
        expect_cache_agrees(*t, random_texts(7));
        // Seeded caches: a fresh vocabulary's pool creates them from the seed.
        const auto seeded = Tokenizer::load(dir.path(), name);
        warm_piece_cache(*seeded);
        EXPECT_GT(expect_seed_agrees(*seeded), 0u) << name;
        expect_cache_agrees(*seeded, random_texts(7));
    }
}

TEST(PieceCache, RealEncodingsAgreeOnCorpusAndRandomText) {
    std::vector<std::string> texts = random_texts(11);
    const std::filesystem::path corpus = vocab_test::corpus_dir();
    if (!corpus.empty()) {
        for (const char* f : {"en.txt", "code.txt", "zh.txt", "ja.txt", "ru.txt", "de_fr_es.txt"}) {
            texts.push_back(vocab_test::read_file(corpus / f).substr(0, 300000));
        }
    }
    int tested = 0;
    // llama3 sends some pieces through the merge loop: the cache holds those too.
    for (const char* name : {"cl100k_base", "o200k_base", "llama3", "qwen3"}) {
        std::unique_ptr<Tokenizer> t;
        try {
            t = Tokenizer::load(vocab_test::data_dir().string(), name);
        } catch (const std::runtime_error&) {
            continue;  // not fetched
        }
        warm_piece_cache(*t);  // the caches below start from the seed
        EXPECT_GT(expect_seed_agrees(*t), PieceCache::kSlots / 2) << name;
        expect_cache_agrees(*t, texts);
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no real vocabulary in " << vocab_test::data_dir();
}

// The key is the piece's bytes and length, whatever follows the piece in the
// text and whether or not 16 bytes may be read from it.
TEST(PieceCache, KeyIgnoresWhatFollowsThePiece) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (uint32_t n = 1; n <= PieceCache::kMaxPieceBytes; ++n) {
        const PieceCache::Key wide = PieceCache::key_of(p, n, text.size());
        const PieceCache::Key narrow = PieceCache::key_of(p, n, n);
        std::string copy = text.substr(0, n) + std::string(20, '\xff');
        const PieceCache::Key other = PieceCache::key_of(reinterpret_cast<const uint8_t*>(copy.data()), n, copy.size());
        for (int w = 0; w < 2; ++w) {
            EXPECT_EQ(wide.word[w], narrow.word[w]) << n;
            EXPECT_EQ(wide.word[w], other.word[w]) << n;
        }
        EXPECT_EQ(wide.length, n);
    }
    const std::string longer = text + text;
    const auto* q = reinterpret_cast<const uint8_t*>(longer.data());
    for (uint32_t n = PieceCache::kMaxPieceBytes + 1; n <= PieceCache::kMaxLongPieceBytes; ++n) {
        const PieceCache::LongKey wide = PieceCache::long_key_of(q, n, longer.size());
        const PieceCache::LongKey narrow = PieceCache::long_key_of(q, n, n);
        std::string copy = longer.substr(0, n) + std::string(40, '\xff');
        const PieceCache::LongKey other =
            PieceCache::long_key_of(reinterpret_cast<const uint8_t*>(copy.data()), n, copy.size());
        for (int w = 0; w < 4; ++w) {
            EXPECT_EQ(wide.word[w], narrow.word[w]) << n;
            EXPECT_EQ(wide.word[w], other.word[w]) << n;
        }
        EXPECT_EQ(wide.length, n);
    }
    // "a" and "a\0" share their bytes up to padding: the length tells them apart.
    const std::string zero("a\0", 2);
    const auto a = PieceCache::key_of(reinterpret_cast<const uint8_t*>(zero.data()), 1, 1);
    const auto a0 = PieceCache::key_of(reinterpret_cast<const uint8_t*>(zero.data()), 2, 2);
    PieceCache cache;
    PieceCache::Entry& e = cache.slot_of(a0);
    const uint32_t rank = 7;
    PieceCache::store(e, a0, &rank, 1);
    EXPECT_TRUE(PieceCache::holds(e, a0));
    EXPECT_FALSE(PieceCache::holds(e, a));
}

// A slot takes its seed entry on its first miss while empty, and only for
// the piece the seed holds there; a slot already written keeps what it has.
TEST(PieceCache, SeedFillsEmptySlotsOnTheirFirstMiss) {
    const auto* the = reinterpret_cast<const uint8_t*>(" the");
    const auto* cat = reinterpret_cast<const uint8_t*>(" cat");
    const PieceCache::Key the_key = PieceCache::key_of(the, 4, 4);
    const PieceCache::Key cat_key = PieceCache::key_of(cat, 4, 4);
    std::vector<PieceCache::Entry> seed(PieceCache::kSlots);
    const uint32_t the_rank = 279;
    PieceCache::store(seed[PieceCache::slot_index(the_key)], the_key, &the_rank, 1);

    PieceCache cache(seed.data());
    PieceCache::Entry& slot = cache.slot_of(the_key);
    EXPECT_FALSE(PieceCache::holds(slot, the_key));  // nothing copied up front
    EXPECT_FALSE(cache.take_seeded(cache.slot_of(cat_key), cat_key));  // not seeded
    ASSERT_TRUE(cache.take_seeded(slot, the_key));
    EXPECT_TRUE(PieceCache::holds(slot, the_key));
    EXPECT_EQ(slot.ranks[0], the_rank);

    PieceCache overwritten(seed.data());
    PieceCache::Entry& other = overwritten.slot_of(the_key);
    const uint32_t seven = 7;
    PieceCache::store(other, cat_key, &seven, 1);  // another piece took the slot first
    EXPECT_FALSE(overwritten.take_seeded(other, the_key));
    EXPECT_TRUE(PieceCache::holds(other, cat_key));
}

TEST(PieceCache, PoolLeasesEachCacheToOneCallerAtATime) {
    PieceCachePool pool;
    const Table<PieceCache::Entry> no_seed;
    std::vector<std::unique_ptr<PieceCachePool::Lease>> leases;
    for (uint32_t i = 0; i < PieceCachePool::kPoolSize; ++i) {
        leases.push_back(std::make_unique<PieceCachePool::Lease>(&pool, no_seed, 10));
        ASSERT_NE(leases.back()->cache(), nullptr);
        for (uint32_t j = 0; j < i; ++j) EXPECT_NE(leases[j]->cache(), leases[i]->cache());
    }
    EXPECT_EQ(PieceCachePool::Lease(&pool, no_seed, 10).cache(), nullptr);  // all leased: encode without a cache
    PieceCache* second = leases[1]->cache();
    leases[1].reset();
    EXPECT_EQ(PieceCachePool::Lease(&pool, no_seed, 10).cache(), second);  // given back, leased again
    EXPECT_EQ(PieceCachePool::Lease(nullptr, no_seed, 10).cache(), nullptr);
}

TEST(PieceCache, LongTextGetsACacheOnHugePagesOnce) {
    PieceCachePool pool;
    const Table<PieceCache::Entry> no_seed;
    const bool huge = HugePageBlock::available();
    {
        const PieceCachePool::Lease short_text(&pool, no_seed, 100);
        EXPECT_FALSE(short_text.cache()->asked_for_huge_pages());
    }
    PieceCache* made_for_long = nullptr;
    {
        const PieceCachePool::Lease long_text(&pool, no_seed, PieceCachePool::kLongText);
        made_for_long = long_text.cache();
        EXPECT_EQ(made_for_long->asked_for_huge_pages(), huge);
        // Both tables work there, to their last slot.
        const uint8_t piece[] = "a piece";
        const PieceCache::Key key = PieceCache::key_of(piece, 7, sizeof piece);
        const uint32_t ranks[] = {1, 2};
        PieceCache::store(made_for_long->slot_of(key), key, ranks, 2);
        EXPECT_TRUE(PieceCache::holds(made_for_long->slot_of(key), key));
        const uint8_t long_piece[] = "a piece of twenty-four b";
        const PieceCache::LongKey long_key = PieceCache::long_key_of(long_piece, 24, sizeof long_piece);
        PieceCache::store(made_for_long->long_slot_of(long_key), long_key, ranks, 2);
        EXPECT_TRUE(PieceCache::holds(made_for_long->long_slot_of(long_key), long_key));
    }
    // Later leases, short or long, keep that cache and what it holds.
    for (uint64_t length : {uint64_t{100}, PieceCachePool::kLongText * 4}) {
        const PieceCachePool::Lease again(&pool, no_seed, length);
        EXPECT_EQ(again.cache(), made_for_long);
    }
}

}  // namespace
}  // namespace fennimar
