#pragma once
// Writers of small, valid data files in every format the tokenizer reads,
// for the C++ tests and the fuzz targets. Each writer also records where its
// fields end and what the vocabulary loader must call a file cut inside each
// field, so a test can predict the exact error of every truncation.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fennimar_testdata {

struct FileImage {
    std::string bytes;
    // (end offset, reason a cut before that end gets), in file order.
    std::vector<std::pair<size_t, std::string>> fields;

    void u32(uint32_t v, const std::string& reason = "") {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
        fields.emplace_back(bytes.size(), reason);
    }
    void u16(uint16_t v, const std::string& reason = "") {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>(v >> 8));
        fields.emplace_back(bytes.size(), reason);
    }
    void raw(const std::string& s, const std::string& reason = "") {
        bytes += s;
        fields.emplace_back(bytes.size(), reason);
    }
    // The reason of the first field that a cut at `length` bytes leaves incomplete.
    std::string truncation_reason(size_t length) const {
        for (const auto& [end, reason] : fields)
            if (end > length) return reason;
        return "";
    }
};

using Range = std::pair<uint32_t, uint32_t>;

// Vocabulary file; `order` lists ranks in file order (default ascending).
inline FileImage vocab_file(const std::vector<std::string>& tokens, std::vector<uint32_t> order = {}) {
    if (order.empty())
        for (uint32_t r = 0; r < tokens.size(); ++r) order.push_back(r);
    FileImage f;
    f.u32(static_cast<uint32_t>(tokens.size()), "truncated header");
    for (uint32_t r : order) {
        f.u16(static_cast<uint16_t>(tokens[r].size()), "truncated record");
        f.raw(tokens[r], "truncated token bytes");
        f.u32(r, "truncated rank");
    }
    return f;
}

inline FileImage special_file(const std::vector<std::pair<uint32_t, std::string>>& records) {
    FileImage f;
    f.u32(static_cast<uint32_t>(records.size()));
    for (const auto& [id, text] : records) {
        f.u32(id);
        f.u16(static_cast<uint16_t>(text.size()));
        f.raw(text);
    }
    return f;
}

inline FileImage uniclass_file(const std::vector<std::vector<Range>>& sections) {
    FileImage f;
    for (const auto& ranges : sections) {
        f.u32(static_cast<uint32_t>(ranges.size()));
        for (const auto& [first, last] : ranges) {
            f.u32(first);
            f.u32(last);
        }
    }
    return f;
}

struct NfcData {
    std::vector<Range> unstable;
    std::vector<std::pair<uint32_t, uint32_t>> ccc;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> decompositions;
    std::vector<std::vector<uint32_t>> compositions;  // {first, second, composite}
};

inline FileImage nfc_file(const NfcData& d) {
    FileImage f;
    f.u32(static_cast<uint32_t>(d.unstable.size()));
    for (const auto& [a, b] : d.unstable) {
        f.u32(a);
        f.u32(b);
    }
    f.u32(static_cast<uint32_t>(d.ccc.size()));
    for (const auto& [c, k] : d.ccc) {
        f.u32(c);
        f.u32(k);
    }
    f.u32(static_cast<uint32_t>(d.decompositions.size()));
    for (const auto& [c, seq] : d.decompositions) {
        f.u32(c);
        f.u32(static_cast<uint32_t>(seq.size()));
        for (uint32_t x : seq) f.u32(x);
    }
    f.u32(static_cast<uint32_t>(d.compositions.size()));
    for (const auto& rec : d.compositions)
        for (uint32_t x : rec) f.u32(x);
    return f;
}

// ---- a small but complete encoding ----

// All 256 bytes (ranks 0..255), then merges, each built from two lower ranks.
inline std::vector<std::string> small_vocab_tokens() {
    std::vector<std::string> t;
    for (int b = 0; b < 256; ++b) t.emplace_back(1, static_cast<char>(b));
    for (const char* s : {"th", "he", "the", " t", " the", "in", "ing", "er", "re", " a", "an", "and", " and", "is",
                          " is", "ll", "he", "'s", "12", "123", "  ", "\n\n", "\xe4\xb8", "\xe4\xb8\xad",
                          "\xe6\x96", "\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", "\xc3\xa9", "e\xcc", "e\xcc\x81"}) {
        std::string s2(s);
        bool dup = false;
        for (const auto& x : t) dup = dup || x == s2;
        if (!dup) t.push_back(s2);
    }
    return t;
}

// Classes consistent with the fixed ASCII rules, plus a few non-ASCII
// letters, numbers and spaces (some above U+FFFF) for the general paths.
inline std::vector<std::vector<Range>> small_class_sections(bool five) {
    std::vector<Range> letters = {{'A', 'Z'}, {'a', 'z'}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x24F},
                                  {0x4E00, 0x9FFF}, {0x10400, 0x1044F}};
    std::vector<Range> numbers = {{'0', '9'}, {0xB2, 0xB3}, {0x660, 0x669}, {0x1D7CE, 0x1D7FF}};
    std::vector<Range> spaces = {{0x09, 0x0D}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x2028, 0x2029}, {0x3000, 0x3000}};
    if (!five) return {letters, numbers, spaces};
    std::vector<Range> upper = {{'A', 'Z'}, {0xC0, 0xD6}, {0xD8, 0xDE}, {0x300, 0x36F}, {0x4E00, 0x9FFF}, {0x10400, 0x10427}};
    std::vector<Range> lower = {{'a', 'z'}, {0xDF, 0xF6}, {0xF8, 0xFF}, {0x300, 0x36F}, {0x4E00, 0x9FFF}, {0x10428, 0x1044F}};
    return {letters, numbers, spaces, upper, lower};
}

inline NfcData small_nfc_data() {
    NfcData d;
    d.unstable = {{0x300, 0x36F}, {0x212B, 0x212B}, {0x1D15E, 0x1D164}};
    d.ccc = {{0x301, 230}, {0x30A, 230}, {0x316, 220}};
    d.decompositions = {{0xC5, {0x41, 0x30A}}, {0xE9, {0x65, 0x301}}, {0x1FA, {0x41, 0x30A, 0x301}},
                        {0x212B, {0x41, 0x30A}}};
    d.compositions = {{0x41, 0x30A, 0xC5}, {0x65, 0x301, 0xE9}, {0xC5, 0x301, 0x1FA}};
    return d;
}

// ---- files on disk ----

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A fresh directory, removed with everything in it when the object goes
// away. It lives in memory (/dev/shm) where possible: the malformed-file
// tests write thousands of small files.
class TempDir {
public:
    TempDir() {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                           : std::filesystem::temp_directory_path();
        std::string templ = (base / "fennimar-test-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes a defined encoding `name` (definition, vocabulary, specials) and the
// shared class and NFC tables into `dir`.
inline void write_small_encoding(const std::string& dir, const std::string& name, const std::string& scanner,
                                 bool nfc = false, uint32_t id_offset = 0) {
    write_file(dir + "/" + name + ".enc", "# small test encoding\nscanner=" + scanner + "\nnfc=" + (nfc ? "1" : "0") +
                                              "\nid_offset=" + std::to_string(id_offset) + "\n");
    const auto tokens = small_vocab_tokens();
    write_file(dir + "/" + name + ".vocab", vocab_file(tokens).bytes);
    const uint32_t n = static_cast<uint32_t>(tokens.size()) + id_offset;
    write_file(dir + "/" + name + ".special",
               special_file({{n, "<|endoftext|>"}, {n + 1, "<|fim_prefix|>"}, {n + 2, "<|im_start|>"}}).bytes);
    write_file(dir + "/uniclass.bin", uniclass_file(small_class_sections(false)).bytes);
    write_file(dir + "/uniclass_o200k.bin", uniclass_file(small_class_sections(true)).bytes);
    write_file(dir + "/nfc.bin", nfc_file(small_nfc_data()).bytes);
}

}  // namespace fennimar_testdata
