#include "compiled/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/huge_page_block.h"

namespace fennimar {
namespace {

constexpr size_t kHugePage = HugePageBlock::kPageBytes;

// Maps the whole file read-only at a 2 MiB boundary, advised as huge, and
// reads every page in at once (the checksum reads them all anyway). The
// tables are read at random, a few loads per token, and through 4 KiB pages
// of a 20 MB file most of those loads also miss the TLB: on our 2-core VM a
// random load over 8 / 16 MiB takes 24 / 69 ns through 4 KiB pages and
// 19 / 62 ns through 2 MiB ones (benchmarks/cpp/latency_bench). Where the
// kernel and the file system keep files in 2 MiB page-cache pages (large
// folios) and this file is not cached yet in small ones, the advice gets it
// mapped with 2 MiB pages; elsewhere it changes nothing. The pages stay
// shared with every other process through the page cache.
void* map_huge_page_aligned(int fd, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= kHugePage) {
        const size_t reserved_size = size + kHugePage;
        void* reserved = ::mmap(nullptr, reserved_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved != MAP_FAILED) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(reserved);
            const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
            void* p = ::mmap(reinterpret_cast<void*>(aligned), size, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
            if (p == MAP_FAILED) {
                ::munmap(reserved, reserved_size);
            } else {
                // Give back the reservation around the file.
                const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));  // 4 KiB, 16 KiB or 64 KiB
                const uintptr_t end = aligned + ((size + page - 1) & ~(page - 1));
                if (aligned > start) ::munmap(reserved, aligned - start);
                if (start + reserved_size > end) ::munmap(reinterpret_cast<void*>(end), start + reserved_size - end);
                HugePageBlock::advise(p, size);
#ifdef MADV_POPULATE_READ
                ::madvise(p, size, MADV_POPULATE_READ);  // else the checksum's reads bring the pages in
#endif
                return p;
            }
        }
    }
#endif
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the checksum reads every page at once anyway
#endif
    return ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path) {
    // Non-blocking: opening a FIFO (or a device) put where the file belongs
    // would otherwise wait for a writer forever. Only a regular file is used.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* p = map_huge_page_aligned(fd, size);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto file = std::shared_ptr<MappedFile>(new MappedFile(path, static_cast<const uint8_t*>(p), size));
    file->inode_ = st.st_ino;
    file->device_ = st.st_dev;
    return file;
}

std::shared_ptr<void> MappedFile::map_private(size_t offset, size_t length) const {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (length == 0 || page <= 0 || offset % static_cast<size_t>(page) != 0 || offset > size_ || length > size_ - offset)
        return nullptr;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // The file may have been replaced since it was mapped: only the same
    // file (same inode) may supply these pages.
    struct stat now;
    void* p = MAP_FAILED;
    if (::fstat(fd, &now) == 0 && now.st_ino == inode_ && now.st_dev == device_)
        p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    return std::shared_ptr<void>(p, [length](void* q) { ::munmap(q, length); });
}

MappedFile::~MappedFile() { ::munmap(const_cast<uint8_t*>(data_), size_); }

}  // namespace fennimar
