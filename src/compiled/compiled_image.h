#pragma once
// Writing a tokenizer's tables into a compiled image (the bytes of a ".fmc"
// file, see compiled_format.h) and mapping a tokenizer onto one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiled/mapped_file.h"
#include "compiled/sha256.h"
#include "core/tokenizer.h"

namespace fennimar {

// A compiled file that must not be used: the message says why (without the
// path, which the caller adds).
class CompiledFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a compiled file records about one data file it was made from.
struct SourceRecord {
    std::string name;  // relative to the data directory
    bool present = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    // A file replaced by another (a rename, a copy) has another inode, and
    // one written in place a new change time, which no caller can set back:
    // with them, a same-size file given the old modification time is seen.
    uint64_t inode = 0;
    int64_t ctime_ns = 0;
    Sha256 sha256{};
};

// A compiled image in memory; 8-byte words so that every section is aligned.
using CompiledImage = std::vector<uint64_t>;

struct CompiledContents {
    std::unique_ptr<Tokenizer> tokenizer;
    std::vector<SourceRecord> sources;
};

// Lays out every table of `t` (which must own its tables or view them),
// with `sources` as the record of the data files. Returns the image; its
// digest is read back with image_digest().
CompiledImage write_compiled_image(const Tokenizer& t, const std::vector<SourceRecord>& sources);

uint64_t image_digest(const CompiledImage& image);

// A copy of the compiled image at data[0..size), which must have been read
// with read_compiled_image, with `sources` as its record of the data files:
// the same files by the same names, with the size, times and inode they
// have now. The tables, their digest and every section's place stay as they
// are. Empty when the new record does not take the old one's room.
CompiledImage restamped_image(const uint8_t* data, size_t size, const std::vector<SourceRecord>& sources);

// Checks the image at data[0..size) completely (header, checksum, every
// section and every index stored in a table) and returns a tokenizer whose
// tables view it; `storage` keeps the bytes alive and is stored in the
// tokenizer. The memo becomes the tokenizer's own writable memory. Throws
// CompiledFileError.
// When the image is a mapped file, the memo is a copy-on-write mapping of
// the file instead of a copy.
CompiledContents read_compiled_image(const uint8_t* data, size_t size, std::shared_ptr<const void> storage,
                                     const MappedFile* file = nullptr);

}  // namespace fennimar
