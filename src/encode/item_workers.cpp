// The batch calls' worker threads. Threads are started per call; there is
// no pool.

#include "encode/item_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scan/interruption.h"

namespace fennimar {
namespace {

// A worker's interruption check: abandons its item once the caller's own
// check has thrown.
class CancelCheck final : public InterruptionCheck {
public:
    explicit CancelCheck(const std::atomic<bool>& cancelled) : cancelled_(cancelled) {}
    void check() override {
        if (cancelled_.load(std::memory_order_relaxed)) throw std::runtime_error("fennimar: batch cancelled");
    }

private:
    const std::atomic<bool>& cancelled_;
};

}  // namespace

void run_items_in_workers(size_t n, uint32_t threads, const std::function<void(size_t)>& work) {
    if (n == 0) return;

    // One worker per hardware thread by default. A larger request is capped
    // at a few per hardware thread (more only adds switching) and at one per
    // item, so threads=10**6 never tries to start a million threads.
    constexpr size_t kMaxWorkersPerHardwareThread = 4;
    size_t hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 4;
    const size_t wanted = threads != 0 ? std::min<size_t>(threads, hw * kMaxWorkersPerHardwareThread) : hw;
    const size_t workers = std::min(wanted, n);

    if (workers <= 1) {
        for (size_t i = 0; i < n; ++i) work(i);
        return;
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
    // The caller's interruption check (if any) runs on the calling thread,
    // which waits for the workers; when it throws, the workers' own checks
    // (`cancel`) abandon their items within an interval.
    std::atomic<bool> cancelled{false};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    size_t running = 0;
    auto worker = [&]() {
        CancelCheck cancel(cancelled);
        ScopedInterruptionCheck scope(&cancel);
        try {
            for (;;) {
                uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) break;
                work(static_cast<size_t>(i));
            }
        } catch (...) {
            fail(std::current_exception());
        }
        std::lock_guard<std::mutex> lock(done_mutex);
        --running;
        done_cv.notify_all();
    };

    std::vector<std::thread> pool;
    try {
        pool.reserve(workers);
        for (size_t w = 0; w < workers; ++w) {
            {
                std::lock_guard<std::mutex> lock(done_mutex);
                ++running;
            }
            try {
                pool.emplace_back(worker);
            } catch (...) {
                std::lock_guard<std::mutex> lock(done_mutex);
                --running;
                throw;
            }
        }
    } catch (...) {
        fail(std::current_exception());  // could not start a thread
    }
    auto join_all = [&] {
        for (auto& th : pool) th.join();
    };
    if (InterruptionCheck* caller_check = current_interruption_check()) {
        std::unique_lock<std::mutex> lock(done_mutex);
        while (running != 0) {
            if (done_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; })) break;
            lock.unlock();
            try {
                caller_check->check();
            } catch (...) {
                cancelled.store(true, std::memory_order_relaxed);
                next.store(n, std::memory_order_relaxed);
                join_all();
                throw;
            }
            lock.lock();
        }
    }
    join_all();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace fennimar
