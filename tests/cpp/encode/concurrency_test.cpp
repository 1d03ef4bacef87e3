// One tokenizer shared by many threads: plain std::threads encoding and
// decoding at once, and encode_batch with several workers, must give exactly
// what one thread gives. The threaded runs use a freshly loaded tokenizer, so
// its pair-validity memo starts empty and fills while the threads race on it.
// make test-sanitize runs these under ThreadSanitizer.
//
// Small encodings of every scanner are written to a temporary directory, so
// the tests run without fetched data; a real vocabulary joins in when the
// data directory holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "small_data_files.h"
#include "bpe/piece_cache.h"
#include "core/tokenizer.h"
#include "decode_reference.h"
#include "encode/decode.h"

namespace fennimar {
namespace {

using Ids = std::vector<uint32_t>;

std::string data_dir() {
    if (const char* d = std::getenv("FENNIMAR_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/fennimar";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/fennimar";
}

// Texts that reach every kind of piece: ASCII words and contractions, digits,
// whitespace runs, CJK (the three-byte encoder), marks that NFC composes,
// code points above U+FFFF, special-token strings and malformed bytes.
std::vector<std::string> sample_texts() {
    const std::vector<std::string> fragments = {
        "Hello", " world", "the", " the", "and", "'s", "'LL", " ", "  ", "\n", "\r\n", "\t", "12345", "7",
        "!!", "...", "\xe4\xb8\xad\xe6\x96\x87", "\xe3\x80\x80", "\xc3\xa9", "e\xcc\x81", "A\xcc\x8a\xcc\x81",
        "\xe2\x84\xab", "\xf0\x90\x90\x80\xf0\x90\x90\xa8", "\xd9\xa3\xd9\xa4", "<|endoftext|>", "<|im_start|>",
        "\xff", "\xe4\xb8", "\xc2\xa0", "McDonald's", "HELLOworld", "x\xe2\x80\xa8y"};
    std::vector<std::string> texts = {"", "a", "Hello world", std::string(3000, 'x'), std::string(500, ' ') + "end"};
    std::mt19937 rng(20261215);
    for (int i = 0; i < 150; ++i) {
        std::string t;
        const int parts = static_cast<int>(rng() % 80);
        for (int j = 0; j < parts; ++j) t += fragments[rng() % fragments.size()];
        texts.push_back(t);
    }
    return texts;
}

struct Encoding {
    std::string label;
    std::unique_ptr<Tokenizer> reference;  // computes the expected results
    std::unique_ptr<Tokenizer> shared;     // fresh memo, used by the threads
};

class Encodings {
public:
    // The small encodings only, or those and the real one when present.
    explicit Encodings(bool with_real) {
        const char* scanners[] = {"cl100k", "o200k", "llama3", "qwen", "tekken"};
        for (const char* s : scanners) {
            const std::string name = std::string("small_") + s;
            fennimar_testdata::write_small_encoding(dir_.path(), name, s, std::string(s) == "qwen", 1000);
            add(name, dir_.path(), name);
        }
        if (!with_real) return;
        // One real vocabulary: o200k has more than 131072 ranks, so its memo
        // is keyed by a * count + b, and some pairs skip it.
        try {
            add("o200k_base", data_dir(), "o200k_base");
        } catch (const std::runtime_error&) {
            // not fetched: the small encodings still cover every scanner
        }
    }
    std::vector<Encoding>& all() { return list_; }

private:
    void add(const std::string& label, const std::string& dir, const std::string& name) {
        Encoding e{label, Tokenizer::load(dir, name), nullptr};
        e.shared = Tokenizer::load(dir, name);
        list_.push_back(std::move(e));
    }
    fennimar_testdata::TempDir dir_;
    std::vector<Encoding> list_;
};

// Loaded on first use, so a test that needs only a small encoding does not
// pay for the real one (slow under ThreadSanitizer).
Encodings& encodings() {
    static Encodings e(true);
    return e;
}
Encoding& small_encoding() {
    static Encodings e(false);
    return e.all().front();
}

Ids ordinary(const Tokenizer& t, std::string_view text) {
    Ids out;
    out.reserve(text.size() / 3 + 8);
    t.encode_ordinary(text, out);
    return out;
}

std::string decoded(const Tokenizer& t, const Ids& ids) {
    std::string s;
    append_bytes(t, ids.data(), ids.size(), s);
    return s;
}

TEST(ConcurrencyThreads, ThreadsSharingOneTokenizerAgreeWithOneThread) {
    const auto texts = sample_texts();
    for (Encoding& e : encodings().all()) {
        std::vector<Ids> want_plain, want_special;
        std::vector<std::string> want_bytes;
        for (const auto& t : texts) {
            want_plain.push_back(ordinary(*e.reference, t));
            want_special.push_back(e.reference->encode_with_special(t));
            want_bytes.push_back(decoded(*e.reference, want_plain.back()));
        }
        constexpr int kThreads = 6;
        std::vector<std::vector<std::string>> problems(kThreads);
        std::vector<std::thread> threads;
        for (int w = 0; w < kThreads; ++w) {
            threads.emplace_back([&, w] {
                const size_t n = texts.size();
                for (size_t k = 0; k < 2 * n; ++k) {
                    const size_t i = (k * 7 + static_cast<size_t>(w) * 31) % n;  // each thread its own order
                    const Ids plain = ordinary(*e.shared, texts[i]);
                    if (plain != want_plain[i]) problems[w].push_back("encode_ordinary of text " + std::to_string(i));
                    if (decoded(*e.shared, plain) != want_bytes[i])
                        problems[w].push_back("decode of text " + std::to_string(i));
                    if (k % 3 == static_cast<size_t>(w) % 3 && e.shared->encode_with_special(texts[i]) != want_special[i])
                        problems[w].push_back("encode_with_special of text " + std::to_string(i));
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int w = 0; w < kThreads; ++w)
            for (const auto& p : problems[w]) ADD_FAILURE() << e.label << ", thread " << w << ": " << p;
    }
}

// A tokenizer's first long texts move its pair memo and piece caches to huge
// pages (where the kernel offers them) while other threads are encoding with
// the memo being moved.
TEST(ConcurrencyThreads, FirstLongTextsMeetOtherThreadsAtWork) {
    Encodings fresh(false);
    const auto texts = sample_texts();
    std::string long_text;
    for (const auto& t : texts) long_text += t;
    while (long_text.size() < 2 * PieceCachePool::kLongText) long_text += long_text;
    for (Encoding& e : fresh.all()) {
        const Ids want_long = ordinary(*e.reference, long_text);
        std::vector<Ids> want_short;
        for (const auto& t : texts) want_short.push_back(ordinary(*e.reference, t));
        constexpr int kThreads = 4;
        std::vector<std::vector<std::string>> problems(kThreads);
        std::vector<std::thread> threads;
        for (int w = 0; w < kThreads; ++w) {
            threads.emplace_back([&, w] {
                for (size_t k = 0; k < texts.size(); ++k) {
                    if (w % 2 == 0 && k % 50 == 0) {
                        if (ordinary(*e.shared, long_text) != want_long) problems[w].push_back("the long text");
                    } else if (ordinary(*e.shared, texts[k]) != want_short[k]) {
                        problems[w].push_back("text " + std::to_string(k));
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int w = 0; w < kThreads; ++w)
            for (const auto& p : problems[w]) ADD_FAILURE() << e.label << ", thread " << w << ": " << p;
    }
}

TEST(ConcurrencyBatch, EveryWorkerCountMatchesSingleCalls) {
    const auto texts = sample_texts();
    std::vector<std::string_view> views(texts.begin(), texts.end());
    for (Encoding& e : encodings().all()) {
        for (bool with_special : {false, true}) {
            std::vector<Ids> want;
            for (const auto& t : texts) want.push_back(with_special ? e.reference->encode_with_special(t) : ordinary(*e.reference, t));
            for (uint32_t threads : {0u, 1u, 2u, 3u, 8u, 1000u}) {
                const auto got = e.shared->encode_batch(views, threads, with_special);
                ASSERT_EQ(got.size(), texts.size());
                for (size_t i = 0; i < texts.size(); ++i)
                    EXPECT_EQ(got[i], want[i]) << e.label << ", threads " << threads << ", with_special "
                                               << with_special << ", text " << i;
            }
        }
    }
}

// Several callers each running a multi-worker batch at the same time.
TEST(ConcurrencyBatch, SimultaneousBatchesFromSeveralThreads) {
    const auto texts = sample_texts();
    std::vector<std::string_view> views(texts.begin(), texts.end());
    Encoding& e = small_encoding();
    const auto want = e.reference->encode_batch(views, 1, true);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int round = 0; round < 3; ++round)
                if (e.shared->encode_batch(views, 3, true) != want) ++mismatches;
        });
    for (auto& th : callers) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A view that claims 4 GiB over a 16-byte buffer: the size check must come
// before any byte is read (AddressSanitizer would report the read) and
// before anything is appended. This is how the 4 GiB limit is tested without
// allocating 4 GiB.
constexpr size_t kFourGiB = size_t{1} << 32;
const char* const kLimitMessage = "fennimar: input exceeds 4 GiB per encode() call \xe2\x80\x94 split it";

TEST(SizeLimit, FourGiBIsRejectedBeforeAnyRead) {
    static const char small[16] = "tiny buffer....";
    const Tokenizer& t = *small_encoding().reference;
    Ids out = {1, 2, 3};
    try {
        t.encode_ordinary(std::string_view(small, kFourGiB), out);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), kLimitMessage);
    }
    EXPECT_EQ(out, (Ids{1, 2, 3})) << "nothing may be appended";
    // One byte less is within the limit; not run, since it would read 4 GiB.
}

// A failing text inside a multi-worker batch: the exception reaches the
// caller, the process goes on, and the tokenizer keeps working.
TEST(ConcurrencyBatch, AWorkerFailureReachesTheCaller) {
    static const char small[16] = "tiny buffer....";
    const auto texts = sample_texts();
    std::vector<std::string_view> views(texts.begin(), texts.begin() + 40);
    views.insert(views.begin() + 20, std::string_view(small, kFourGiB));
    Encoding& e = small_encoding();
    for (uint32_t threads : {1u, 4u}) {
        try {
            e.shared->encode_batch(views, threads, false);
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::invalid_argument& ex) {
            EXPECT_STREQ(ex.what(), kLimitMessage);
        }
    }
    views.erase(views.begin() + 20);
    EXPECT_EQ(e.shared->encode_batch(views, 4, false), e.reference->encode_batch(views, 1, false));
}

}  // namespace
}  // namespace fennimar
