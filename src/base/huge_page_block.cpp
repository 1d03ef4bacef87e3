/*
 * Maps anonymous memory, picks a 2 MiB aligned start inside it and hints the kernel to use huge
 * pages there. The constructor hands the aligned range to advise, which consults available first.
 * The raw mapping's address and length are kept beside the aligned pointer, because unmapping
 * needs them. Built without Linux or MADV_HUGEPAGE, a block stays empty.
 */
#include "base/huge_page_block.h"

#include <fstream>
#include <string>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace fennimar {
namespace {

constexpr size_t kHugePage = HugePageBlock::kPageBytes;

// The mask works because the page size is a power of two.
uintptr_t huge_page_floor(uintptr_t a) { return a & ~uintptr_t{kHugePage - 1}; }
uintptr_t huge_page_ceil(uintptr_t a) { return huge_page_floor(a + kHugePage - 1); }

}  // namespace

bool HugePageBlock::available() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The kernel brackets the active mode, as in "always [madvise] never". An unreadable file
    // leaves the string empty, giving false.
    static const bool on = [] {
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string modes;
        std::getline(in, modes);
        return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
    }();
    return on;
#else
    return false;
#endif
}

void HugePageBlock::advise(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!available()) return;
    const uintptr_t begin = huge_page_ceil(reinterpret_cast<uintptr_t>(p));
    const uintptr_t end = huge_page_floor(reinterpret_cast<uintptr_t>(p) + bytes);
    // Rounding inwards keeps neighbouring memory out: 4 MiB starting at 1 MiB gives [2, 4) MiB. A
    // short range can put end below begin, and the subtraction would then wrap.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

HugePageBlock::HugePageBlock(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Mapped one huge page longer, so that an aligned start lies inside.
    const size_t length = huge_page_ceil(bytes) + kHugePage;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The members keep their null and zero defaults, so release has nothing to unmap.
    if (p == MAP_FAILED) return;
    mapping_ = p;
    mapped_ = length;
    data_ = reinterpret_cast<void*>(huge_page_ceil(reinterpret_cast<uintptr_t>(p)));
    // Only advice: without huge pages the memory is ordinary zeroed memory.
    advise(data_, length - kHugePage);
#else
    (void)bytes;
#endif
}

void HugePageBlock::release() {
#if defined(__linux__)
    if (mapping_) ::munmap(mapping_, mapped_);
#endif
    // Clearing the fields makes a repeated call harmless.
    mapping_ = data_ = nullptr;
    mapped_ = 0;
}

HugePageBlock::~HugePageBlock() { release(); }

HugePageBlock::HugePageBlock(HugePageBlock&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

HugePageBlock& HugePageBlock::operator=(HugePageBlock&& other) noexcept {
    // Without this check, self-assignment would unmap the block's own memory.
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

}  // namespace fennimar
