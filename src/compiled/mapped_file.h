#pragma once
// A whole file mapped read-only into memory. Pages come from the page cache,
// so every process that maps the same file shares them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace fennimar {

class MappedFile {
public:
    // The mapping of `path`, or null when it cannot be opened or mapped or
    // is not a regular file (an empty file maps to null too). Never waits
    // (a FIFO at `path` is refused, not opened for reading).
    static std::shared_ptr<const MappedFile> open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // A copy-on-write mapping of bytes [offset, offset + length) of the same
    // file (offset a multiple of the page size): readable and writable by
    // this process alone, sharing pages with the page cache until written.
    // Null when it cannot be made.
    std::shared_ptr<void> map_private(size_t offset, size_t length) const;

private:
    MappedFile(std::string path, const uint8_t* data, size_t size) : path_(std::move(path)), data_(data), size_(size) {}
    std::string path_;
    const uint8_t* data_;
    size_t size_;
    uint64_t inode_ = 0;
    uint64_t device_ = 0;
};

}  // namespace fennimar
