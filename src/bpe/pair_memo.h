#pragma once
// PairMemo<T>: the storage of the pair-validity memo, a fixed number of
// atomic words that encoding threads read and write. Either zeroed memory of
// its own or a private copy-on-write mapping of a compiled file's pre-warmed
// memo: its pages stay shared with the page cache (and so with every other
// process) until this process writes one.

#include <atomic>
#include <cstddef>
#include <memory>

namespace fennimar {

template <class T>
class PairMemo {
    static_assert(sizeof(std::atomic<T>) == sizeof(T), "the memo maps file words as atomics");

public:
    PairMemo() = default;
    explicit PairMemo(size_t n) : owned_(n ? new std::atomic<T>[n]() : nullptr), data_(owned_.get()), size_(n) {}

    // Uses n words at p, writable by this process alone; `keep` holds the
    // mapping.
    void adopt(std::atomic<T>* p, size_t n, std::shared_ptr<void> keep) {
        owned_.reset();
        keep_ = std::move(keep);
        data_ = p;
        size_ = n;
    }

    std::atomic<T>& operator[](size_t i) const { return data_[i]; }
    std::atomic<T>* data() const { return data_; }
    size_t size() const { return size_; }
    std::atomic<T>* begin() const { return data_; }
    std::atomic<T>* end() const { return data_ + size_; }

private:
    std::unique_ptr<std::atomic<T>[]> owned_;
    std::shared_ptr<void> keep_;
    std::atomic<T>* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace fennimar
