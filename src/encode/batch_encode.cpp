// Parallel batch encode: workers draw text indices from one relaxed atomic
// counter and each text is encoded exactly as a single call would encode it.
// Threads are started per call; there is no pool.

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "core/tokenizer.h"

namespace fennimar {
namespace {

std::vector<uint32_t> encode_one(const Tokenizer& t, std::string_view text, bool with_special) {
    if (with_special) return t.encode_with_special(text);
    std::vector<uint32_t> v;
    v.reserve(id_reservation(text.size()));
    t.encode_ordinary(text, v);
    return v;
}

}  // namespace

std::vector<std::vector<uint32_t>> Tokenizer::encode_batch(const std::vector<std::string_view>& texts,
                                                           uint32_t threads, bool with_special) const {
    const size_t n = texts.size();
    std::vector<std::vector<uint32_t>> out(n);
    if (n == 0) return out;

    // One worker per hardware thread by default. A larger request is capped
    // at a few per hardware thread (more only adds switching) and at one per
    // text, so threads=10**6 never tries to start a million threads.
    constexpr size_t kMaxWorkersPerHardwareThread = 4;
    size_t hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 4;
    const size_t wanted = threads != 0 ? std::min<size_t>(threads, hw * kMaxWorkersPerHardwareThread) : hw;
    const size_t workers = std::min(wanted, n);

    if (workers <= 1) {
        for (size_t i = 0; i < n; ++i) out[i] = encode_one(*this, texts[i], with_special);
        return out;
    }

    // A failure in a worker (size limit, allocation failure) must not end the
    // process: the first one is kept, the counter is pushed past the end so
    // no more work is handed out, every started worker is joined, and the
    // exception is rethrown here on the calling thread.
    std::atomic<uint64_t> next{0};
    std::exception_ptr first_error;
    std::once_flag error_once;
    auto fail = [&](std::exception_ptr e) {
        std::call_once(error_once, [&] { first_error = e; });
        next.store(n, std::memory_order_relaxed);
    };
    auto worker = [&]() {
        try {
            for (;;) {
                uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return;
                out[i] = encode_one(*this, texts[i], with_special);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };

    std::vector<std::thread> pool;
    try {
        pool.reserve(workers);
        for (size_t w = 0; w < workers; ++w) pool.emplace_back(worker);
    } catch (...) {
        fail(std::current_exception());  // could not start a thread
    }
    for (auto& th : pool) th.join();
    if (first_error) std::rethrow_exception(first_error);
    return out;
}

}  // namespace fennimar
