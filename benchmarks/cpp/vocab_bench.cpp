// Vocabulary and piece-encoder timings on real data:
//   - load_vocabulary of the largest vocabulary present (o200k preferred);
//   - encode_piece on English words and encode_piece / encode_piece_utf8 on
//     CJK runs from the shared corpus, in pieces per second;
//   - resident memory of one loaded vocabulary.
// Usage: build/dev/benchmarks/vocab_bench [--benchmark_filter=...]
// Benchmarks whose data is missing report "skipped: ..." and do nothing.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bpe/piece_encoder.h"
#include "shared_data.h"
#include "vocab/vocabulary.h"

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so FENNIMAR_DATA_DIR="" falls through to XDG_DATA_HOME and
// then HOME. FENNIMAR_DATA_DIR is used as it stands, while the other two get the fennimar
// subdirectory added. Without any of them the result is /.local/share/fennimar.
fs::path data_dir() {
    if (const char* d = std::getenv("FENNIMAR_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "fennimar";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local" / "share" / "fennimar";
}

// o200k.vocab if present, else the largest *.vocab of the data directory.
fs::path bench_vocab_file() {
    const fs::path o200k = data_dir() / "o200k.vocab";
    if (fs::exists(o200k)) return o200k;
    fs::path best;
    // With ec, a data directory that cannot be opened gives an empty range instead of an
    // exception, so best stays empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir(), ec)) {
        // best.empty() is tested first because file_size throws on a path that does not exist. On
        // equal sizes the file met first stays.
        if (e.path().extension() == ".vocab" && (best.empty() || fs::file_size(e.path()) > fs::file_size(best))) {
            best = e.path();
        }
    }
    // An empty path means that no vocabulary was found; callers test for it before loading.
    return best;
}

// Loaded on the first call and kept until the program exits, so the encoding benchmarks share one
// copy. The static owns it and callers must not free the pointer, which is null when there is no
// vocabulary file.
const fennimar::Vocabulary* shared_vocab() {
    static std::unique_ptr<fennimar::Vocabulary> v = [] {
        const fs::path f = bench_vocab_file();
        return f.empty() ? nullptr : std::make_unique<fennimar::Vocabulary>(fennimar::load_vocabulary(f.c_str()));
    }();
    return v.get();
}

// A file that cannot be opened gives an empty string, hence no pieces, which encode_pieces reports
// as a missing corpus.
std::string corpus_text(const char* name) {
    std::ifstream in(fennimar_testing::shared_dir() / "corpus" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// English words as the scanners hand them over: an optional space, then
// ASCII letters.
std::vector<std::string> english_words() {
    const std::string text = corpus_text("en.txt");
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i + (text[i] == ' ' ? 1 : 0);
        // Marks where the letters must begin, so that a space with no letter after it does not
        // count as a word.
        const size_t letters = j;
        while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
        if (j > letters) {
            out.push_back(text.substr(i, j - i));
            i = j;
        } else {
            // Steps over the byte that ended the attempt, and over the space before it if there
            // was one. "the cat, 5" gives "the" and " cat"; the comma and then " 5" are dropped.
            i = j + 1;
        }
    }
    return out;
}

// Maximal runs of three-byte characters (lead byte E0..EF) of the Chinese
// and Japanese texts.
std::vector<std::string> cjk_runs() {
    std::vector<std::string> out;
    for (const char* name : {"zh.txt", "ja.txt"}) {
        const std::string text = corpus_text(name);
        for (size_t i = 0; i < text.size();) {
            size_t j = i;
            while (j + 2 < text.size() && (static_cast<unsigned char>(text[j]) & 0xF0) == 0xE0) j += 3;
            if (j > i) {
                out.push_back(text.substr(i, j - i));
                i = j;
            } else {
                // One byte at a time is enough: continuation bytes are 80..BF and fail the E0
                // test, so in valid UTF-8 a run cannot start inside a character.
                ++i;
            }
        }
    }
    return out;
}

// The first two fields of statm are total and resident size, both in pages, hence the
// multiplication by the page size. A failed open or parse gives 0.
uint64_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_LoadVocabulary(benchmark::State& state) {
    const fs::path f = bench_vocab_file();
    if (f.empty()) {
        state.SkipWithError(("skipped: no vocabulary file in " + data_dir().string()).c_str());
        return;
    }
    state.SetLabel(f.filename().string());
    for (auto _ : state) {
        // Held by pointer so that reset() can free it while the timer is paused; a plain local
        // would be destroyed inside the timed part.
        auto v = std::make_unique<fennimar::Vocabulary>(fennimar::load_vocabulary(f.c_str()));
        benchmark::DoNotOptimize(v->base_count);
        state.PauseTiming();  // freeing the tables is not part of loading
        v.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadVocabulary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Resident memory added by one loaded vocabulary (after returning freed
// heap to the system), and the bytes its own tables hold.
void BM_ResidentMemory(benchmark::State& state) {
    const fs::path f = bench_vocab_file();
    if (f.empty()) {
        state.SkipWithError(("skipped: no vocabulary file in " + data_dir().string()).c_str());
        return;
    }
    double rss_mb = 0, tables_mb = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const uint64_t before = resident_bytes();
        fennimar::Vocabulary v = fennimar::load_vocabulary(f.c_str());
        // Gives back what the loader used only temporarily, so that the difference counts what v
        // still holds.
        malloc_trim(0);
        rss_mb = static_cast<double>(resident_bytes() - before) / (1 << 20);
        const auto& t = v.trie;
        const auto& m = v.merges;
        // The factors are bytes per entry, for example 4.0 for the 32-bit ranks. Vectors count by
        // capacity, since unused reserve is held memory too.
        const double bytes =
            v.token_bytes.capacity() + 4.0 * v.token_offsets.capacity() + v.token_lengths.capacity() +
            4.0 * (t.node_rank.capacity() + t.two_byte_node.size() + t.two_byte_rank.size() +
                   t.three_byte_rank.size() + m.prefix_rank.capacity()) +
            8.0 * (t.three_byte_goes_on.size() + t.byte_edges.size() + t.unit_edges.size() + t.odd_tail.size() +
                   m.split_table.capacity() +
                   m.pair_table.size()) +
            2.0 * m.pair_memo.size();
        tables_mb = bytes / (1 << 20);
    }
    state.SetLabel(f.filename().string());
    state.counters["rss_MB"] = rss_mb;
    state.counters["tables_MB"] = tables_mb;  // everything but rank_of_bytes
}
// Each pass overwrites both figures, so one is enough; the time printed beside them is not the
// point.
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// kUtf8 picks the encoder, so both are measured over the same loop and pieces.
template <bool kUtf8>
void encode_pieces(benchmark::State& state, const std::vector<std::string>& pieces, const char* what) {
    const fennimar::Vocabulary* v = shared_vocab();
    if (v == nullptr || pieces.empty()) {
        state.SkipWithError(v == nullptr ? "skipped: no vocabulary file" : "skipped: shared corpus not found");
        return;
    }
    std::vector<uint32_t> out;
    uint64_t bytes = 0;
    for (const std::string& p : pieces) bytes += p.size();
    for (auto _ : state) {
        // clear() keeps the capacity, so passes after the first do not pay for growing the vector.
        out.clear();
        for (const std::string& p : pieces) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(p.data());
            const uint32_t n = static_cast<uint32_t>(p.size());
            if (kUtf8) {
                fennimar::encode_piece_utf8(*v, b, n, out);
            } else {
                // encode_piece takes the longest prefix from its caller, so that lookup is part of
                // the measured time.
                fennimar::encode_piece(*v, b, n, v->longest_prefix(b, n), out);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Totals over all iterations, from which the library derives rates: 10 iterations over 1000
    // pieces count as 10000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pieces.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // out holds the last pass alone, so the label gives the tokens of one pass.
    state.SetLabel(std::string(what) + ", " + std::to_string(pieces.size()) + " pieces, " +
                   std::to_string(out.size()) + " tokens");
}

void BM_EncodePiece_EnglishWords(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the corpus is then read and split only once.
    static const std::vector<std::string> words = english_words();
    encode_pieces<false>(state, words, "en.txt words");
}
BENCHMARK(BM_EncodePiece_EnglishWords)->Unit(benchmark::kMillisecond);

void BM_EncodePiece_CjkRuns(benchmark::State& state) {
    static const std::vector<std::string> runs = cjk_runs();
    encode_pieces<false>(state, runs, "zh+ja three-byte runs");
}
BENCHMARK(BM_EncodePiece_CjkRuns)->Unit(benchmark::kMillisecond);

void BM_EncodePieceUtf8_CjkRuns(benchmark::State& state) {
    // The same runs as in BM_EncodePiece_CjkRuns, so the two results compare the encoders
    // directly.
    static const std::vector<std::string> runs = cjk_runs();
    encode_pieces<true>(state, runs, "zh+ja three-byte runs");
}
BENCHMARK(BM_EncodePieceUtf8_CjkRuns)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses the --benchmark_ flags and runs what the BENCHMARK lines registered
// at start-up.
BENCHMARK_MAIN();
