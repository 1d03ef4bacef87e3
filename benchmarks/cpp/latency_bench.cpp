// What one random load costs on this machine, by working-set size, through
// 4 KiB pages and through 2 MiB pages: the piece index, the pair tables and
// the memo are read at random, a few loads per token, so this curve (where
// the L2, the L3 share and the TLB run out) bounds the encoders more than
// their instruction counts do.
//
//   build/dev/benchmarks/latency_bench [MAX_MIB]
//
// A pointer chase over one pointer per 64-byte line in a random cycle, so
// that no load can start before the one before it ends.

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

double nanoseconds_per_load(size_t bytes, bool huge_pages) {
    char* block = static_cast<char*>(
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (block == MAP_FAILED) return 0;
#ifdef MADV_HUGEPAGE
    ::madvise(block, bytes, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
    const size_t lines = bytes / 64;
    std::vector<size_t> order(lines);
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
    for (size_t i = 0; i < lines; ++i)
        *reinterpret_cast<void**>(block + order[i] * 64) = block + order[(i + 1) % lines] * 64;
    void* p = block + order[0] * 64;
    for (size_t i = 0; i < lines; ++i) p = *static_cast<void**>(p);  // warm the caches and the TLB
    const size_t loads = 20'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < loads; ++i) p = *static_cast<void**>(p);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (p == nullptr) std::puts("");  // keeps the chase
    ::munmap(block, bytes);
    return ns / loads;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t max_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    std::printf("working set   4 KiB pages   2 MiB pages   (ns per random load)\n");
    for (size_t mib = 1; mib <= max_mib; mib *= 2) {
        const size_t bytes = mib << 20;
        std::printf("%7zu MiB   %11.1f   %11.1f\n", mib, nanoseconds_per_load(bytes, false),
                    nanoseconds_per_load(bytes, true));
    }
    return 0;
}
