// The NFC table loader on arbitrary bytes: it must either return exactly the
// tables an independent reading of the four sections gives, or throw exactly
// "fennimar: bad nfc table: <path>", and close its file either way.

#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "unicode/nfc.h"

using namespace fennimar_fuzz;

namespace {

// Reads four sections in order, each a 32-bit count followed by its records, and returns false at
// the first short read or broken limit. The table is then left partly filled, so the caller
// compares it only after true.
bool reference(const uint8_t* data, size_t size, fennimar::NfcTable& t) {
    Reader r{data, size};
    constexpr uint32_t kMax = 100000;
    // One bit for each code point up to U+FFFF: 8192 * 8 = 65536.
    t.qc_bitmap.assign(8192, 0);
    uint32_t count, a, b, c;
    if (!r.u32(count) || count > kMax) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.u32(a) || !r.u32(b) || a > b || b > 0x10FFFF) return false;
        // The loop stops at 0xFFFF to stay inside the bitmap. Code point 0x301 sets bit 1 of byte
        // 0x60.
        for (uint32_t cp = a; cp <= b && cp <= 0xFFFF; ++cp) t.qc_bitmap[cp >> 3] |= static_cast<uint8_t>(1u << (cp & 7));
        if (b > 0xFFFF) {
            // A range that straddles the boundary is split: 0xFFF0..0x10010 sets bitmap bits up to
            // 0xFFFF and stores 0x10000..0x10010 here.
            t.qc_high_first.push_back(a > 0x10000 ? a : 0x10000);
            t.qc_high_last.push_back(b);
        }
    }
    if (!r.u32(count) || count > kMax) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.u32(a) || !r.u32(b)) return false;
        t.ccc_keys.push_back(a);
        // Only the low byte is kept; a larger value does not make the table malformed.
        t.ccc_values.push_back(static_cast<uint8_t>(b));
    }
    if (!r.u32(count) || count > kMax) return false;
    // The leading 0 gives one more offset than keys, so entry i spans offsets i to i + 1. Lengths
    // 2 and 3 give 0, 2, 5.
    t.decomp_offsets.push_back(0);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len;
        if (!r.u32(a) || !r.u32(len) || len < 1 || len > 8) return false;
        t.decomp_keys.push_back(a);
        for (uint32_t j = 0; j < len; ++j) {
            if (!r.u32(c)) return false;
            t.decomp_values.push_back(c);
        }
        t.decomp_offsets.push_back(static_cast<uint32_t>(t.decomp_values.size()));
    }
    if (!r.u32(count) || count > kMax) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.u32(a) || !r.u32(b) || !r.u32(c)) return false;
        // Widening a before the shift keeps its high bits. The pair (1, 2) becomes 0x200002.
        t.comp_keys.push_back(uint64_t(a) << 21 | b);
        t.comp_values.push_back(c);
    }
    return true;  // trailing bytes are ignored
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so one descriptor serves every input and stays part of the leak check's baseline.
    static MemFile file;
    const std::string& path = file.write(data, size);
    fennimar::NfcTable ex;
    const bool valid = reference(data, size, ex);

    fennimar::NfcTable t;
    try {
        t = fennimar::load_nfc_table(path.c_str());
    } catch (const std::runtime_error& e) {
        if (valid) fail(std::string("valid table rejected: ") + e.what(), data, size);
        // The right side is a std::string, so this compares text, not pointers.
        if (e.what() != "fennimar: bad nfc table: " + path) fail(std::string("wrong message: ") + e.what(), data, size);
        check_no_fd_leak(data, size);
        return 0;
    }
    if (!valid) fail("malformed table accepted", data, size);
    if (t.qc_bitmap != ex.qc_bitmap) fail("unstable-set bitmap differs", data, size);
    if (t.qc_high_first != ex.qc_high_first || t.qc_high_last != ex.qc_high_last)
        fail("unstable ranges above U+FFFF differ", data, size);
    if (t.ccc_keys != ex.ccc_keys || t.ccc_values != ex.ccc_values) fail("combining classes differ", data, size);
    if (t.decomp_keys != ex.decomp_keys || t.decomp_offsets != ex.decomp_offsets || t.decomp_values != ex.decomp_values)
        fail("decompositions differ", data, size);
    if (t.comp_keys != ex.comp_keys || t.comp_values != ex.comp_values) fail("compositions differ", data, size);
    check_no_fd_leak(data, size);
    return 0;
}
