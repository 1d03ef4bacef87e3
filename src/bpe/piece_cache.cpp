// The piece cache's memory and the pool's leases.

#include "bpe/piece_cache.h"

#include <cstdlib>
#include <new>

namespace fennimar {

// calloc: the zero pages come from the system lazily, so a tokenizer that
// encodes a few short texts touches only the lines it uses.
namespace {

// calloc'd room for n entries of T, aligned as T; returns the entries and
// sets `block` to what std::free takes.
template <class T>
T* aligned_zeroed(size_t n, void*& block) {
    block = std::calloc(n + 1, sizeof(T));
    if (!block) throw std::bad_alloc();
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + alignof(T) - 1) & ~uintptr_t{alignof(T) - 1};
    return reinterpret_cast<T*>(at);
}

}  // namespace

PieceCache::PieceCache(const Entry* seed, bool huge_pages) : seed_(seed) {
    static_assert(kSlots * sizeof(Entry) % alignof(LongEntry) == 0, "the long table follows the short one");
    if (huge_pages && HugePageBlock::available()) {
        asked_for_huge_pages_ = true;
        huge_ = HugePageBlock(kSlots * sizeof(Entry) + kLongSlots * sizeof(LongEntry));
        if (huge_.data()) {
            entries_ = static_cast<Entry*>(huge_.data());
            long_entries_ = reinterpret_cast<LongEntry*>(entries_ + kSlots);
            return;
        }
    }
    entries_ = aligned_zeroed<Entry>(kSlots, block_);
    try {
        long_entries_ = aligned_zeroed<LongEntry>(kLongSlots, long_block_);
    } catch (...) {
        std::free(block_);
        throw;
    }
}

PieceCache::~PieceCache() {
    std::free(block_);
    std::free(long_block_);
}

PieceCachePool::Lease::Lease(PieceCachePool* pool, const Table<PieceCache::Entry>& seed, uint64_t text_length)
    : pool_(pool) {
    if (!pool) return;
    for (uint32_t i = 0; i < kPoolSize; ++i) {
        Slot& s = pool->slots_[i];
        bool expected = false;
        if (s.leased.load(std::memory_order_relaxed) ||
            !s.leased.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            continue;
        }
        const bool long_text = text_length >= kLongText && HugePageBlock::available();
        if (!s.cache || (long_text && !s.cache->asked_for_huge_pages())) {
            try {
                s.cache.reset();
                s.cache = std::make_unique<PieceCache>(seed.size() == PieceCache::kSlots ? seed.data() : nullptr,
                                                       long_text);
            } catch (const std::bad_alloc&) {
                s.leased.store(false, std::memory_order_release);
                return;  // no memory for a cache: encode without one
            }
        }
        index_ = i;
        cache_ = s.cache.get();
        return;
    }
}

PieceCachePool::Lease::~Lease() {
    if (cache_) pool_->slots_[index_].leased.store(false, std::memory_order_release);
}

}  // namespace fennimar
