// Throughput of the five scanners alone: pieces go to a sink that only
// counts them, so the figure excludes the piece encoders.
//
//   build/dev/benchmarks/scan_bench [file ...]
//
// Without arguments it reads en.txt, code.txt and zh.txt from the shared
// corpus ($FENNIMAR_SHARED/corpus, by default ../shared/corpus beside the
// checkout). Reports MB/s (10^6 bytes per second), best of several runs, for each scanner and file; "/g" rows run
// the general path alone. Time is the thread's CPU time, so that other work
// on a shared machine does not show up as a slower scanner.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "shared_data.h"
#include "scan/cl100k_scanner.h"
#include "scan/o200k_scanner.h"
#include "unicode/uniclass.h"

using namespace fennimar;

namespace {

struct CountingSink {
    uint64_t pieces = 0;
    uint64_t checksum = 0;
    void operator()(uint32_t offset, uint32_t length) {
        ++pieces;
        checksum += offset ^ length;
    }
};


template <class Scan>
double best_mb_per_s(const std::string& text, Scan scan, uint64_t& pieces) {
    double best = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int run = 0; run < 30 && (run < 3 || std::chrono::steady_clock::now() < deadline); ++run) {
        CountingSink sink;
        const double t0 = bench::thread_cpu_seconds();
        scan(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), sink);
        const double s = bench::thread_cpu_seconds() - t0;
        best = std::max(best, text.size() / s / 1e6);
        pieces = sink.pieces;
        if (sink.checksum == 1) std::puts("");  // keeps the sink's work observable
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string source = FENNIMAR_SOURCE_DIR;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
    if (files.empty())
        for (const char* f : {"en.txt", "code.txt", "zh.txt"})
            files.push_back((fennimar_testing::shared_dir() / "corpus" / f).string());

    const std::string tables = source + "/python/fennimar/tables/";
    const UniclassTable uniclass = load_uniclass((tables + "uniclass.bin").c_str());
    const UniclassO200kTable uniclass_o200k = load_uniclass_o200k((tables + "uniclass_o200k.bin").c_str());

    std::printf("%-14s %-8s %10s %12s\n", "file", "scanner", "MB/s", "pieces");
    for (const std::string& path : files) {
        std::string text;
        if (!bench::read_file(path, text)) {
            std::fprintf(stderr, "scan_bench: cannot read %s\n", path.c_str());
            return 1;
        }
        const std::string name = path.substr(path.find_last_of('/') + 1);
        auto report = [&](const char* scanner, auto scan) {
            uint64_t pieces = 0;
            const double mbps = best_mb_per_s(text, scan, pieces);
            std::printf("%-14s %-8s %10.1f %12llu\n", name.c_str(), scanner, mbps,
                        static_cast<unsigned long long>(pieces));
        };
        report("cl100k", [&](const uint8_t* t, uint32_t n, CountingSink& s) {
            scan_cl100k_family<Cl100kVariant::cl100k>(uniclass, t, n, s);
        });
        report("llama3", [&](const uint8_t* t, uint32_t n, CountingSink& s) {
            scan_cl100k_family<Cl100kVariant::llama3>(uniclass, t, n, s);
        });
        report("qwen", [&](const uint8_t* t, uint32_t n, CountingSink& s) {
            scan_cl100k_family<Cl100kVariant::qwen>(uniclass, t, n, s);
        });
        report("o200k", [&](const uint8_t* t, uint32_t n, CountingSink& s) {
            scan_o200k_family<O200kVariant::o200k>(uniclass_o200k, t, n, s);
        });
        report("tekken", [&](const uint8_t* t, uint32_t n, CountingSink& s) {
            scan_o200k_family<O200kVariant::tekken>(uniclass_o200k, t, n, s);
        });
        report("cl100k/g", [&](const uint8_t* t, uint32_t n, CountingSink& s) {
            scan_cl100k_family<Cl100kVariant::cl100k, false>(uniclass, t, n, s);
        });
        report("o200k/g", [&](const uint8_t* t, uint32_t n, CountingSink& s) {
            scan_o200k_family<O200kVariant::o200k, false>(uniclass_o200k, t, n, s);
        });
    }
    return 0;
}
