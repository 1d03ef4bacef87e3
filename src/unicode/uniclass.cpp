/*
 * Loads the character class tables: both public loaders hand pointers to their table's range
 * vectors to one shared reader, which fills them section by section and then derives the bitmap
 * from them. A section's position in the file decides its bitmap bit, so the order must match the
 * CLASS_ constants. A failed open, short read or bad range throws, and no table is returned.
 */
#include "unicode/uniclass.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "base/little_endian_reader.h"

namespace fennimar {
namespace {

constexpr uint32_t kMaxRanges = 100000;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Reads `sections` sections of ranges into first[k]/last[k] and fills bmp.
// The reader closes the file when any exception leaves.
void read_sections(const char* path, int sections, std::vector<uint32_t>* first[],
                   std::vector<uint32_t>* last[], std::vector<uint8_t>& bmp) {
    auto f = std::make_unique<LittleEndianReader>(path);
    if (!f->open()) throw std::runtime_error(std::string("fennimar: cannot open uniclass file: ") + path);
    auto bad = [&]() { throw std::runtime_error(std::string("fennimar: bad uniclass file: ") + path); };
    bmp.assign(65536, 0);
    for (int k = 0; k < sections; ++k) {
        uint32_t count = 0;
        // The limit is checked before the resizes, so a corrupt count cannot trigger a huge
        // allocation.
        if (!f->read_u32(count) || count > kMaxRanges) bad();
        first[k]->resize(count);
        last[k]->resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t lo = 0, hi = 0;
            if (!f->read_u32(lo) || !f->read_u32(hi)) bad();
            if (lo > hi || hi > kMaxCodePoint) bad();
            (*first[k])[i] = lo;
            (*last[k])[i] = hi;
        }
    }
    f.reset();
    for (int k = 0; k < sections; ++k) {
        for (size_t i = 0; i < first[k]->size(); ++i) {
            uint32_t a = (*first[k])[i], b = (*last[k])[i];
            if (a > 0xFFFF) continue;
            // Only the bitmap copy is clipped: 0xFFF0..0x10010 marks 0xFFF0..0xFFFF here, while
            // the vectors keep the full range for in_ranges.
            if (b > 0xFFFF) b = 0xFFFF;
            for (uint32_t c = a; c <= b; ++c) bmp[c] |= static_cast<uint8_t>(1u << k);
        }
    }
}

}  // namespace

UniclassTable load_uniclass(const char* path) {
    UniclassTable t;
    // Index k becomes bit 1 << k: letters 0x01, numbers 0x02, spaces 0x04.
    std::vector<uint32_t>* first[3] = {&t.letter_first, &t.number_first, &t.space_first};
    std::vector<uint32_t>* last[3] = {&t.letter_last, &t.number_last, &t.space_last};
    read_sections(path, 3, first, last, t.bmp);
    return t;
}

UniclassO200kTable load_uniclass_o200k(const char* path) {
    UniclassO200kTable t;
    std::vector<uint32_t>* first[5];
    std::vector<uint32_t>* last[5];
    for (int k = 0; k < 5; ++k) {
        first[k] = &t.range_first[k];
        last[k] = &t.range_last[k];
    }
    read_sections(path, 5, first, last, t.bmp);
    return t;
}

}  // namespace fennimar
