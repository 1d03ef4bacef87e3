#pragma once
// Buffered sequential reading of the little-endian data files (vocabulary,
// special tokens, class tables, NFC table), the same on any host. The file
// closes with the reader, so a loader that throws leaves no file open.

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace fennimar {

class LittleEndianReader {
public:
    // A file that cannot be opened gives a reader that is not open().
    explicit LittleEndianReader(const char* path) : file_(std::fopen(path, "rb")) {}
    ~LittleEndianReader() { close(); }
    LittleEndianReader(const LittleEndianReader&) = delete;
    LittleEndianReader& operator=(const LittleEndianReader&) = delete;

    bool open() const { return file_ != nullptr; }

    // Copies up to n bytes to dst; returns how many were available.
    size_t read(uint8_t* dst, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (pos_ == end_ && !refill()) break;
            const size_t k = std::min(n - done, end_ - pos_);
            std::copy(buffer_ + pos_, buffer_ + pos_ + k, dst + done);
            pos_ += k;
            done += k;
        }
        return done;
    }
    bool read_u16(uint16_t& v) {
        uint8_t b[2];
        if (read(b, 2) != 2) return false;
        v = static_cast<uint16_t>(b[0] | b[1] << 8);
        return true;
    }
    bool read_u32(uint32_t& v) {
        uint8_t b[4];
        if (read(b, 4) != 4) return false;
        v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        return true;
    }
    // True when no byte is left.
    bool at_end() {
        uint8_t probe;
        return read(&probe, 1) == 0;
    }
    void close() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

private:
    bool refill() {
        pos_ = 0;
        end_ = file_ != nullptr ? std::fread(buffer_, 1, sizeof buffer_, file_) : 0;
        return end_ > 0;
    }

    std::FILE* file_;
    uint8_t buffer_[1 << 16];
    size_t pos_ = 0;
    size_t end_ = 0;
};

}  // namespace fennimar
