// Both character class loaders on the same arbitrary bytes (three and five
// sections): each must either return the ranges an independent reading finds,
// with a bitmap that agrees with them, or throw exactly
// "fennimar: bad uniclass file: <path>"; the file is closed either way. When
// the ranges are sorted and disjoint, the class test above U+FFFF must agree
// with a linear search around every range boundary.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "../tests/cpp/support/uniclass_queries.h"
#include "unicode/uniclass.h"

using namespace fennimar_fuzz;

namespace {

// Two parallel vectors in file order: entry i of both describes one range, and both of its ends
// are inclusive.
struct Ranges {
    std::vector<uint32_t> first, last;
};

// Each section is a count followed by that many first/last pairs. Bytes after the last section are
// not looked at, so twelve zero bytes are a valid file of three empty sections but too short for
// five. When it returns false, out may hold the part read so far.
bool reference(const uint8_t* data, size_t size, int sections, std::vector<Ranges>& out) {
    Reader r{data, size};
    out.assign(sections, {});
    for (int k = 0; k < sections; ++k) {
        uint32_t count;
        if (!r.u32(count) || count > 100000) return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t a, b;
            if (!r.u32(a) || !r.u32(b) || a > b || b > 0x10FFFF) return false;
            out[k].first.push_back(a);
            out[k].last.push_back(b);
        }
    }
    return true;
}

// One byte per code point up to U+FFFF, with bit k set for class k. Ranges may overlap, so bits
// are combined: a code point in classes 0 and 2 gets 1 | 4 = 5. A range crossing U+FFFF
// contributes just its lower part.
std::vector<uint8_t> expected_bmp(const std::vector<Ranges>& ranges) {
    std::vector<uint8_t> bmp(65536, 0);
    for (size_t k = 0; k < ranges.size(); ++k)
        for (size_t i = 0; i < ranges[k].first.size(); ++i)
            for (uint32_t c = ranges[k].first[i]; c <= ranges[k].last[i] && c <= 0xFFFF; ++c)
                bmp[c] |= static_cast<uint8_t>(1u << k);
    return bmp;
}

// Ranges that touch are accepted: one ending at 0x5A may be followed by one starting at 0x5B, but
// not by one starting at 0x5A. Zero or one range passes.
bool sorted_disjoint(const Ranges& r) {
    for (size_t i = 1; i < r.first.size(); ++i)
        if (r.first[i] <= r.last[i - 1]) return false;
    return true;
}

bool linear_member(const Ranges& r, uint32_t c) {
    for (size_t i = 0; i < r.first.size(); ++i)
        if (r.first[i] <= c && c <= r.last[i]) return true;
    return false;
}

template <class Table>
void check_class_test(const Table& t, const std::vector<Ranges>& ranges, const uint8_t* data, size_t size) {
    for (size_t k = 0; k < ranges.size(); ++k) {
        const Ranges& r = ranges[k];
        // Only this class is skipped, not the whole table. The limit of 64 keeps the quadratic
        // work small: at most 64 * 4 probes, each scanning up to 64 ranges.
        if (!sorted_disjoint(r) || r.first.size() > 64) continue;
        for (size_t i = 0; i < r.first.size(); ++i) {
            // A first of 0 wraps to 0xFFFFFFFF here and is dropped by the upper bound below. A
            // last of 0x10FFFF gives 0x110000, which is still tested and must belong to no class.
            for (uint32_t c : {r.first[i] - 1, r.first[i], r.last[i], r.last[i] + 1}) {
                if (c <= 0xFFFF || c > 0x1FFFFF) continue;
                if (fennimar::is_class(t, c, static_cast<int>(k)) != linear_member(r, c))
                    fail("class test differs above U+FFFF for class " + std::to_string(k) + ", code point " +
                             std::to_string(c),
                         data, size);
            }
        }
    }
}

// The table is declared outside the try block so that the comparisons after it can use it. Only
// runtime_error is caught; any other exception escapes and ends the run as a crash.
void check_three(const std::string& path, const uint8_t* data, size_t size) {
    std::vector<Ranges> ex;
    const bool valid = reference(data, size, 3, ex);
    fennimar::UniclassTable t;
    try {
        t = fennimar::load_uniclass(path.c_str());
    } catch (const std::runtime_error& e) {
        if (valid) fail(std::string("three-class: valid file rejected: ") + e.what(), data, size);
        if (e.what() != "fennimar: bad uniclass file: " + path)
            fail(std::string("three-class: wrong message: ") + e.what(), data, size);
        return;
    }
    if (!valid) fail("three-class: malformed file accepted", data, size);
    // Sections 0, 1 and 2 are letters, numbers and spaces, and the same numbers are the bit
    // positions in the bitmap and the class numbers given to is_class.
    if (t.letter_first != ex[0].first || t.letter_last != ex[0].last || t.number_first != ex[1].first ||
        t.number_last != ex[1].last || t.space_first != ex[2].first || t.space_last != ex[2].last)
        fail("three-class: ranges differ", data, size);
    if (t.bmp != expected_bmp(ex)) fail("three-class: bitmap differs", data, size);
    check_class_test(t, ex, data, size);
}

void check_five(const std::string& path, const uint8_t* data, size_t size) {
    std::vector<Ranges> ex;
    const bool valid = reference(data, size, 5, ex);
    fennimar::UniclassO200kTable t;
    try {
        t = fennimar::load_uniclass_o200k(path.c_str());
    } catch (const std::runtime_error& e) {
        if (valid) fail(std::string("five-class: valid file rejected: ") + e.what(), data, size);
        if (e.what() != "fennimar: bad uniclass file: " + path)
            fail(std::string("five-class: wrong message: ") + e.what(), data, size);
        return;
    }
    if (!valid) fail("five-class: malformed file accepted", data, size);
    // Here the table's array index is the section number itself, so no mapping of names is needed.
    for (int k = 0; k < 5; ++k)
        if (t.range_first[k] != ex[k].first || t.range_last[k] != ex[k].last)
            fail("five-class: ranges of class " + std::to_string(k) + " differ", data, size);
    if (t.bmp != expected_bmp(ex)) fail("five-class: bitmap differs", data, size);
    check_class_test(t, ex, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One file object serves every input, its contents being rewritten each time.
    static MemFile file;
    const std::string& path = file.write(data, size);
    check_three(path, data, size);
    check_five(path, data, size);
    // Checked after both loaders have run, so a descriptor left open by either one, on success or
    // on a throw, is noticed.
    check_no_fd_leak(data, size);
    return 0;
}
