#pragma once
// Small hand-built class tables and a recording sink for the scanner tests.
// The tables hold just the code points the tests use (plus a few blocks
// around them), in the layout the loaders produce, so the scanners can be
// tested without data files.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scan/cl100k_scanner.h"
#include "scan/o200k_scanner.h"
#include "scan_runtime_variant.h"
#include "unicode/uniclass.h"

namespace fennimar::testing {

// Letters: ASCII, Latin-1 and Latin Extended letters (long s U+017F,
// U+0130, title case U+01C5), modifier letters U+02B0.., CJK, Hangul, and
// Deseret above U+FFFF. Marks U+0300.. are in no class here.
inline constexpr std::pair<uint32_t, uint32_t> kLetters[] = {
    {'A', 'Z'}, {'a', 'z'}, {0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6}, {0xD8, 0xF6},
    {0xF8, 0x2C1}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x10400, 0x1044F}};
inline constexpr std::pair<uint32_t, uint32_t> kNumbers[] = {
    {'0', '9'}, {0xB2, 0xB3}, {0xB9, 0xB9}, {0x660, 0x669}, {0x1D7CE, 0x1D7FF}};
inline constexpr std::pair<uint32_t, uint32_t> kSpaces[] = {
    {0x09, 0x0D}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
// Five-class extras: upper = Lu Lt Lm Lo and marks, lower = Ll Lm Lo and marks.
inline constexpr std::pair<uint32_t, uint32_t> kUpper[] = {
    {'A', 'Z'}, {0xC0, 0xD6}, {0xD8, 0xDE}, {0x130, 0x130}, {0x1C5, 0x1C5}, {0x2B0, 0x2C1},
    {0x300, 0x36F}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x10400, 0x10427}};
inline constexpr std::pair<uint32_t, uint32_t> kLower[] = {
    {'a', 'z'}, {0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xDF, 0xF6}, {0xF8, 0xFF}, {0x17F, 0x17F},
    {0x2B0, 0x2C1}, {0x300, 0x36F}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x10428, 0x1044F}};

template <size_t N>
void add_class(std::vector<uint32_t>& first, std::vector<uint32_t>& last, std::vector<uint8_t>& bmp, int k,
               const std::pair<uint32_t, uint32_t> (&ranges)[N]) {
    for (auto [a, b] : ranges) {
        first.push_back(a);
        last.push_back(b);
        for (uint32_t c = a; c <= b && c <= 0xFFFF; ++c) bmp[c] |= static_cast<uint8_t>(1u << k);
    }
}

inline UniclassTable small_uniclass() {
    UniclassTable t;
    t.bmp.assign(65536, 0);
    add_class(t.letter_first, t.letter_last, t.bmp, 0, kLetters);
    add_class(t.number_first, t.number_last, t.bmp, 1, kNumbers);
    add_class(t.space_first, t.space_last, t.bmp, 2, kSpaces);
    return t;
}

inline UniclassO200kTable small_uniclass_o200k() {
    UniclassO200kTable t;
    t.bmp.assign(65536, 0);
    add_class(t.range_first[0], t.range_last[0], t.bmp, 0, kLetters);
    add_class(t.range_first[1], t.range_last[1], t.bmp, 1, kNumbers);
    add_class(t.range_first[2], t.range_last[2], t.bmp, 2, kSpaces);
    add_class(t.range_first[3], t.range_last[3], t.bmp, 3, kUpper);
    add_class(t.range_first[4], t.range_last[4], t.bmp, 4, kLower);
    return t;
}

// Records pieces as strings and checks that they tile the text.
struct RecordingSink {
    const std::string& text;
    std::vector<std::string> pieces;
    uint32_t next = 0;
    bool tiled = true;

    void operator()(uint32_t offset, uint32_t length) {
        if (offset != next || length == 0) tiled = false;
        pieces.push_back(text.substr(offset, length));
        next = offset + length;
    }
};

// The text in a heap block of exactly its size (a std::string keeps a NUL
// after its end), so that an address sanitizer sees any read past the end.
class ExactCopy {
public:
    explicit ExactCopy(const std::string& s) : bytes_(new uint8_t[s.size() ? s.size() : 1]), size_(s.size()) {
        std::memcpy(bytes_.get(), s.data(), s.size());
    }
    const uint8_t* data() const { return bytes_.get(); }
    uint32_t size() const { return static_cast<uint32_t>(size_); }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

template <bool kFast>
std::vector<std::string> scan_with(const UniclassTable& t, Cl100kVariant v, const std::string& text,
                                   bool* tiled) {
    RecordingSink sink{text, {}};
    const ExactCopy copy(text);
    scan_cl100k_family<kFast>(t, v, copy.data(), copy.size(), sink);
    *tiled = sink.tiled && sink.next == text.size();
    return sink.pieces;
}

template <bool kFast>
std::vector<std::string> scan_with(const UniclassO200kTable& t, O200kVariant v, const std::string& text,
                                   bool* tiled) {
    RecordingSink sink{text, {}};
    const ExactCopy copy(text);
    scan_o200k_family<kFast>(t, v, copy.data(), copy.size(), sink);
    *tiled = sink.tiled && sink.next == text.size();
    return sink.pieces;
}

// Joins pieces with " | " and shows bytes outside printable ASCII as \xNN,
// so a failing expectation is readable.
inline std::string show(const std::vector<std::string>& pieces) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) s += " | ";
        s += '"';
        for (unsigned char c : pieces[i]) {
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                s += static_cast<char>(c);
            } else {
                s += "\\x";
                s += hex[c >> 4];
                s += hex[c & 15];
            }
        }
        s += '"';
    }
    return s;
}

}  // namespace fennimar::testing
