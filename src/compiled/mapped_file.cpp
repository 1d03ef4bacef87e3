#include "compiled/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fennimar {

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
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the checksum reads every page at once anyway
#endif
    void* p = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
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
