#pragma once
// The container of a compiled image: the header, the section table, the
// checksum and the record of the data files it was made from (the layout
// is in compiled_format.h). What the sections hold, and how each table is
// checked, is compiled_image.cpp's business; this file knows only bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/table.h"
#include "compiled/compiled_format.h"
#include "compiled/sha256.h"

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

// The digest of the tables of an image made by ImageWriter::finish.
uint64_t image_digest(const CompiledImage& image);

namespace compiled {

[[noreturn]] inline void refuse(const std::string& why) { throw CompiledFileError(why); }

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// Collects sections and lays them out as an image: sorted by id, each on
// its alignment, the header and the checksum written last.
class ImageWriter {
public:
    template <class T>
    void add(uint32_t id, const T* p, size_t count) {
        parts_.push_back({id, static_cast<uint32_t>(sizeof(T)), p, count * sizeof(T)});
    }
    template <class T>
    void add(uint32_t id, const Table<T>& t) {
        add(id, t.data(), t.size());
    }
    template <class T>
    void add(uint32_t id, const std::vector<T>& v) {
        add(id, v.data(), v.size());
    }
    // A record section: bytes the writer keeps until finish().
    void add_record(uint32_t id, std::vector<uint8_t>&& bytes) {
        records_.push_back(std::move(bytes));
        add(id, records_.back().data(), records_.back().size());
    }

    CompiledImage finish() const;

private:
    struct Part {
        uint32_t id;
        uint32_t elem;
        const void* data;
        size_t bytes;
    };
    std::vector<Part> parts_;
    std::deque<std::vector<uint8_t>> records_;  // stable addresses
};

template <class T>
struct Span {
    const T* data = nullptr;
    size_t size = 0;
    const T& operator[](size_t i) const { return data[i]; }
};

// Checks the header, the checksum and the section table of an image at
// construction (throwing CompiledFileError), then hands out each section as
// an array of the element type it must have.
class ImageReader {
public:
    ImageReader(const uint8_t* data, size_t size);

    uint64_t digest() const { return digest_; }
    const uint8_t* base() const { return base_; }

    template <class T>
    Span<T> array(uint32_t id) const {
        const Entry& e = entries_[id];
        if (!e.present) refuse("section " + std::to_string(id) + " missing");
        if (e.elem != sizeof(T)) refuse("section " + std::to_string(id) + " has the wrong element size");
        return Span<T>{reinterpret_cast<const T*>(base_ + e.offset), e.bytes / sizeof(T)};
    }
    template <class T>
    Span<T> array(uint32_t id, size_t want) const {
        Span<T> s = array<T>(id);
        if (s.size != want) refuse("section " + std::to_string(id) + " has the wrong size");
        return s;
    }

private:
    struct Entry {
        bool present = false;
        uint32_t elem = 0;
        uint64_t offset = 0;
        uint64_t bytes = 0;
    };
    const uint8_t* base_;
    size_t size_;
    uint64_t digest_ = 0;
    Entry entries_[kSectionEnd];
};

// Sequential reader of a record section; running past its end is a refusal.
class RecordReader {
public:
    explicit RecordReader(Span<uint8_t> s) : p_(s.data), end_(s.data + s.size) {}
    uint32_t u32() { return load_le32(take(4)); }
    uint64_t u64() { return load_le64(take(8)); }
    const uint8_t* take(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) refuse("truncated record");
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    bool done() const { return p_ == end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The kSources record section of `sources`, and back.
std::vector<uint8_t> source_records(const std::vector<SourceRecord>& sources);
std::vector<SourceRecord> read_source_records(const ImageReader& r);

}  // namespace compiled

// A copy of the compiled image at data[0..size), which must have been read
// with read_compiled_image, with `sources` as its record of the data files:
// the same files by the same names, with the size, times and inode they
// have now. The tables, their digest and every section's place stay as they
// are. Empty when the new record does not take the old one's room.
CompiledImage restamped_image(const uint8_t* data, size_t size, const std::vector<SourceRecord>& sources);

}  // namespace fennimar
