#pragma once
// Helpers for the Unicode tests: tiny data files written word by word, and
// the generated tables shipped with the package.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

namespace fennimar_test {

// A temporary file holding little-endian 32-bit words; removed on destruction.
class WordFile {
public:
    explicit WordFile(const std::vector<uint32_t>& words, size_t extra_bytes = 0) {
        char name[] = "/tmp/fennimar_unicode_XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        std::vector<unsigned char> bytes;
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
        bytes.resize(bytes.size() + extra_bytes, 0xAB);
        if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            path_.clear();
        close(fd);
    }
    ~WordFile() { std::remove(path_.c_str()); }
    WordFile(const WordFile&) = delete;
    WordFile& operator=(const WordFile&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

inline std::vector<uint32_t> words(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The generated tables in the source tree.
inline std::string generated_table(const char* name) {
    return std::string(FENNIMAR_SOURCE_DIR) + "/python/fennimar/tables/" + name;
}

}  // namespace fennimar_test
