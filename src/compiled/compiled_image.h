#pragma once
// Writing a tokenizer's tables into a compiled image (the bytes of a ".fmc"
// file, see compiled_format.h) and mapping a tokenizer onto one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiled/image_container.h"
#include "compiled/mapped_file.h"
#include "core/tokenizer.h"

namespace fennimar {

struct CompiledContents {
    std::unique_ptr<Tokenizer> tokenizer;
    std::vector<SourceRecord> sources;
};

// Lays out every table of `t` (which must own its tables or view them),
// with `sources` as the record of the data files. Returns the image; its
// digest is read back with image_digest().
CompiledImage write_compiled_image(const Tokenizer& t, const std::vector<SourceRecord>& sources);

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
