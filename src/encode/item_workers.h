#pragma once
// Runs independent items of work on worker threads: the batch calls
// (encode_batch, chunk_batch) share it, so they cap their threads, report
// failures and answer an interruption the same way.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fennimar {

// Calls work(i) once for every i in [0, n), on up to `threads` workers (0:
// one per hardware thread; at most four per hardware thread and one per
// item). With a single worker the items run on the calling thread. Workers
// draw items from one counter, so the order of calls is not fixed; work(i)
// must only touch what item i owns. The first exception a call throws stops
// the handing out of items and is rethrown on the calling thread once every
// worker has stopped. Meanwhile the calling thread runs its interruption
// check (scan/interruption.h) every 20 ms; when that throws, the workers
// abandon their items at their next check and the exception propagates.
void run_items_in_workers(size_t n, uint32_t threads, const std::function<void(size_t)>& work);

}  // namespace fennimar
