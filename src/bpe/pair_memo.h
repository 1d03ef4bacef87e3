#pragma once
// PairMemo<T>: the storage of the pair-validity memo, a fixed number of
// atomic words that encoding threads read and write. Either zeroed memory of
// its own or a private copy-on-write mapping of a compiled file's pre-warmed
// memo: its pages stay shared with the page cache (and so with every other
// process) until this process writes one.
//
// A long text writes to nearly every page of the memo, and each first write
// to a copy-on-write page is a page fault that copies it (512 of them for a
// 2 MiB memo, a few milliseconds on a virtual machine). So before the first
// long text, the memo moves once to huge pages (where the kernel offers them;
// base/huge_page_block.h), filled from the compiled file's words, which never
// change, so the copy races with no writer: a few faults and one copy
// instead. What this process's threads wrote into the memo before the move
// is lost, and so is what they write into the old words while they finish
// the texts they were encoding (those stay mapped until the memo is
// destroyed); for a cache that costs only recomputation.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/huge_page_block.h"

namespace fennimar {

template <class T>
class PairMemo {
    static_assert(sizeof(std::atomic<T>) == sizeof(T), "the memo maps file words as atomics");

public:
    PairMemo() = default;
    explicit PairMemo(size_t n) : owned_(n ? new std::atomic<T>[n]() : nullptr), data_(owned_.get()), size_(n) {}

    // Moved while no thread uses it (building or loading).
    PairMemo(PairMemo&& other) noexcept { *this = std::move(other); }
    PairMemo& operator=(PairMemo&& other) noexcept {
        owned_ = std::move(other.owned_);
        keep_ = std::move(other.keep_);
        huge_ = std::move(other.huge_);
        data_.store(other.data_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        size_ = other.size_;
        moved_.store(other.moved_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        pristine_ = other.pristine_;
        return *this;
    }
    PairMemo(const PairMemo&) = delete;
    PairMemo& operator=(const PairMemo&) = delete;

    // Uses n words at p, writable by this process alone; `keep` holds the
    // mapping.
    void adopt(std::atomic<T>* p, size_t n, std::shared_ptr<void> keep) {
        owned_.reset();
        keep_ = std::move(keep);
        data_.store(p, std::memory_order_relaxed);
        size_ = n;
    }

    // The words the memo started from, where nothing writes them (a compiled
    // file's), alive as long as the memo: the move to huge pages copies
    // them. Without them it starts the huge pages empty.
    void set_pristine(const T* words) { pristine_ = words; }

    // Moves the words to huge pages, once; any thread may call it at any time.
    // Does nothing where the kernel offers no huge pages.
    void move_to_huge_pages() const {
        if (moved_.load(std::memory_order_acquire) || size_ == 0) return;
        const std::lock_guard<std::mutex> lock(move_mutex_);
        if (moved_.load(std::memory_order_relaxed)) return;
        moved_.store(true, std::memory_order_release);
        if (!HugePageBlock::available()) return;
        HugePageBlock block(size_ * sizeof(T));
        if (!block.data()) return;
        // Zeroed memory is an empty memo; the words are plain integers.
        if (pristine_) std::memcpy(block.data(), pristine_, size_ * sizeof(T));
        huge_ = std::move(block);
        data_.store(static_cast<std::atomic<T>*>(huge_.data()), std::memory_order_release);
    }

    std::atomic<T>& operator[](size_t i) const { return data_.load(std::memory_order_acquire)[i]; }
    std::atomic<T>* data() const { return data_.load(std::memory_order_acquire); }
    size_t size() const { return size_; }
    std::atomic<T>* begin() const { return data(); }
    std::atomic<T>* end() const { return data() + size_; }

private:
    std::unique_ptr<std::atomic<T>[]> owned_;
    std::shared_ptr<void> keep_;
    mutable HugePageBlock huge_;  // the words once moved to huge pages
    mutable std::atomic<std::atomic<T>*> data_{nullptr};
    size_t size_ = 0;
    const T* pristine_ = nullptr;  // the words as loaded, never written; or null: an empty memo
    mutable std::atomic<bool> moved_{false};
    mutable std::mutex move_mutex_;
};

}  // namespace fennimar
