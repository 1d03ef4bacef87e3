#pragma once
// Zeroed memory backed by transparent huge pages where the kernel offers
// them. The per-process tables that a long text writes all over (the pair
// memo, the piece caches) otherwise take one page fault per 4 KiB page the
// first time each is written: some 900 faults (cl100k_base) to 1400
// (o200k_base) during a process's first long text, 10-15% of its time on a
// virtual machine, where a 2 MiB page takes one. Each page is also one TLB
// entry instead of 512, which the random probes of these tables feel.

#include <cstddef>
#include <cstdint>

namespace fennimar {

class HugePageBlock {
public:
    static constexpr size_t kPageBytes = size_t{2} << 20;  // one transparent huge page

    // Whether the kernel's transparent huge pages are on for memory that
    // asks for them ("always" or "madvise"); read once.
    static bool available();

    // Asks for huge pages under the whole 2 MiB stretches of [p, p + bytes),
    // memory that is about to be written for the first time (a long result
    // buffer just allocated); does nothing where they are not offered.
    static void advise(void* p, size_t bytes);

    HugePageBlock() = default;
    // `bytes` of zeroed memory aligned to 2 MiB and advised to be backed by
    // huge pages; empty (data() null) when the mapping fails.
    explicit HugePageBlock(size_t bytes);
    ~HugePageBlock();
    HugePageBlock(HugePageBlock&& other) noexcept;
    HugePageBlock& operator=(HugePageBlock&& other) noexcept;
    HugePageBlock(const HugePageBlock&) = delete;
    HugePageBlock& operator=(const HugePageBlock&) = delete;

    void* data() const { return data_; }

private:
    void release();
    void* mapping_ = nullptr;
    size_t mapped_ = 0;
    void* data_ = nullptr;
};

}  // namespace fennimar
