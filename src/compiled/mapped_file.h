#pragma once
// A whole file mapped read-only into memory. Pages come from the page cache,
// so every process that maps the same file shares them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fennimar {

class MappedFile {
public:
    // The mapping of `path`, or null when it cannot be opened or mapped
    // (an empty file maps to null too).
    static std::shared_ptr<const MappedFile> open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* data_;
    size_t size_;
};

}  // namespace fennimar
