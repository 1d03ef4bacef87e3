// Whole-text encoding in C++, without the Python layer: the steady figure of
// make bench for one encoding and file, and a small program to profile
// (perf record, or valgrind --tool=callgrind for instruction counts that other
// work on the machine does not disturb).
//
//   build/dev/benchmarks/encode_bench ENCODING FILE [WARM_FILE ...] [--repeat N] [--compiled]
//
// Loads a fresh tokenizer from the data directory (built from the vocabulary
// files; with --compiled from the compiled file, as Python opens it), encodes
// every WARM_FILE once (warming the caches on other text), then encodes FILE
// once and prints its MB/s in the thread's CPU time, plus a second (hot)
// pass. Under valgrind --tool=callgrind --instr-atstart=no only the first
// pass over FILE is counted.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/tokenizer.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

using namespace fennimar;

namespace {

std::string read_file(const std::string& path) {
    std::string text;
    if (!bench::read_file(path, text)) {
        std::fprintf(stderr, "encode_bench: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return text;
}

std::string data_dir() {
    if (const char* d = std::getenv("FENNIMAR_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/fennimar";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/fennimar";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int repeat = 1;
    bool compiled = false;
    if (const auto c = std::find(args.begin(), args.end(), "--compiled"); c != args.end()) {
        compiled = true;
        args.erase(c);
    }
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--repeat") {
            repeat = std::atoi(args[i + 1].c_str());
            args.erase(args.begin() + i, args.begin() + i + 2);
            break;
        }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: encode_bench ENCODING FILE [WARM_FILE ...] [--repeat N] [--compiled]\n");
        return 2;
    }
    const std::string text = read_file(args[1]);
    std::vector<std::string> warm;
    for (size_t i = 2; i < args.size(); ++i) warm.push_back(read_file(args[i]));

    for (int r = 0; r < repeat; ++r) {
        const std::unique_ptr<Tokenizer> tok =
            compiled ? Tokenizer::open(data_dir(), args[0]) : Tokenizer::load(data_dir(), args[0]);
        std::vector<uint32_t> ids;
        for (const std::string& w : warm) {
            ids.clear();
            tok->encode_ordinary(w, ids);
        }
        for (const char* pass : {"first", "again"}) {
            // A new vector reserved as the Python layer reserves one, so that
            // the figure does not depend on the capacity the warm-up left.
            ids = std::vector<uint32_t>();
            ids.reserve(id_reservation(text.size()));
            const bool counted = r == 0 && pass[0] == 'f';
            if (counted) CALLGRIND_START_INSTRUMENTATION;
            const double t0 = bench::thread_cpu_seconds();
            tok->encode_ordinary(text, ids);
            const double s = bench::thread_cpu_seconds() - t0;
            if (counted) CALLGRIND_STOP_INSTRUMENTATION;
            std::printf("%s %s pass: %.1f MB/s, %zu tokens\n", args[0].c_str(), pass, text.size() / s / 1e6,
                        ids.size());
        }
    }
    return 0;
}
