// Tokenizer::open end to end in C++ (so that the sanitizer builds cover it):
// the first open builds and writes the compiled file, later opens map it,
// and both give the ids of a tokenizer built from the data files. The
// damaged-file cases are in tests/python/compiled/test_compiled.py.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compiled/compiled_store.h"
#include "core/tokenizer.h"
#include "vocab_test_support.h"

namespace {

namespace fs = std::filesystem;
using fennimar::Tokenizer;

const std::vector<std::string> kTexts = {
    "the quick brown fox jumps over the lazy dog, hello there",
    "<|endoftext|>hello world<|endoftext|>",
    "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 theeee  \n\n 12345",
    "",
};

void write_tiny_encoding(const fs::path& dir) {
    const fs::path tables = fs::path(FENNIMAR_SOURCE_DIR) / "python" / "fennimar" / "tables";
    fs::copy_file(tables / "uniclass.bin", dir / "uniclass.bin");
    std::vector<std::string> tokens = vocab_test::all_single_bytes();
    // "xyz" (rank 267) is a token no merge builds: only a whole piece is it.
    for (const char* t : {"th", "he", "the", " t", " the", "er", "lo", "llo", "hello", " fox", "\xc3\xa9", "xyz"})
        tokens.push_back(t);
    vocab_test::write_file(dir / "tiny.vocab", vocab_test::vocab_image(vocab_test::ranked(tokens)));
    std::string special;
    vocab_test::put_u32(special, 1);
    vocab_test::put_u32(special, 500);
    vocab_test::put_u16(special, 13);
    special += "<|endoftext|>";
    vocab_test::write_file(dir / "tiny.special", special);
    vocab_test::write_file(dir / "tiny.enc", "scanner=cl100k\nid_offset=0\n");
}

std::vector<std::vector<uint32_t>> encode_all(const Tokenizer& t) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& text : kTexts) out.push_back(t.encode_with_special(text));
    return out;
}

TEST(CompiledFile, FirstOpenWritesItLaterOpensMapItSameIds) {
    vocab_test::TempDir dir;
    write_tiny_encoding(dir.path());
    const std::string d = dir.path().string();
    const auto want = encode_all(*Tokenizer::load(d, "tiny"));

    const auto first = Tokenizer::open(d, "tiny");
    ASSERT_TRUE(fs::exists(fennimar::compiled_path(d, "tiny")));
    EXPECT_EQ(encode_all(*first), want);

    const auto second = Tokenizer::open(d, "tiny");
    EXPECT_NE(second->storage, nullptr);
    EXPECT_TRUE(second->vocab.token_bytes.is_view());
    EXPECT_EQ(second->tables_digest, first->tables_digest);
    // Threads share one mapped tokenizer and write its memo.
    std::vector<std::thread> threads;
    std::vector<std::vector<std::vector<uint32_t>>> got(4);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = encode_all(*second); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, want);
    EXPECT_EQ(second->vocab.rank_of(reinterpret_cast<const uint8_t*>("hello"), 5), 264u);
}

// A token that stands only as a whole piece keeps that rule in a mapped
// tokenizer: inside a longer piece its bytes are spelled by other tokens.
TEST(CompiledFile, WholePieceOnlyTokensStaySoWhenMapped) {
    vocab_test::TempDir dir;
    write_tiny_encoding(dir.path());
    const std::string d = dir.path().string();
    const auto built = Tokenizer::load(d, "tiny");
    Tokenizer::open(d, "tiny");
    const auto mapped = Tokenizer::open(d, "tiny");
    ASSERT_TRUE(mapped->vocab.token_bytes.is_view());
    EXPECT_TRUE(built->vocab.merges.has_piece_only);
    EXPECT_TRUE(mapped->vocab.merges.has_piece_only);
    EXPECT_EQ(mapped->encode_with_special("xyz"), std::vector<uint32_t>{267});
    EXPECT_EQ(mapped->encode_with_special("axyz"), (std::vector<uint32_t>{'a', 'x', 'y', 'z'}));
    for (const char* text : {"xyz", "axyz", "xyzxyz", " xyz xyz."})
        EXPECT_EQ(mapped->encode_with_special(text), built->encode_with_special(text)) << text;
}

// A build must not record a data file that changed after it was read: the
// stamps taken before the build tell a changed, replaced, new or removed
// file from an untouched one, whatever the clock's granularity.
TEST(CompiledFile, ChangedSourcesAreToldFromUntouchedOnes) {
    vocab_test::TempDir dir;
    write_tiny_encoding(dir.path());
    const std::string d = dir.path().string();
    const std::vector<std::string> sources = Tokenizer::load(d, "tiny")->source_files;
    ASSERT_FALSE(sources.empty());
    const auto before = fennimar::stamp_directory(d);
    EXPECT_FALSE(fennimar::sources_changed_since(d, sources, before));

    auto after = [&](auto change) {
        vocab_test::TempDir other;
        write_tiny_encoding(other.path());
        const std::string o = other.path().string();
        const auto stamps = fennimar::stamp_directory(o);
        change(other.path());
        return fennimar::sources_changed_since(o, sources, stamps);
    };
    EXPECT_TRUE(after([](const fs::path& p) {  // grown
        std::ofstream(p / "tiny.vocab", std::ios::binary | std::ios::app) << 'x';
    }));
    EXPECT_TRUE(after([](const fs::path& p) {  // replaced by a same-sized copy: another file
        fs::copy_file(p / "tiny.special", p / "tiny.special.new");
        fs::rename(p / "tiny.special.new", p / "tiny.special");
    }));
    EXPECT_TRUE(after([](const fs::path& p) { fs::remove(p / "tiny.special"); }));
    EXPECT_FALSE(after([](const fs::path& p) {  // files the encoding does not read
        vocab_test::write_file(p / "unrelated.txt", "x");
    }));
}

}  // namespace
