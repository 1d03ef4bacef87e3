// Character class tables: the two loaders' checks and messages, the bitmap
// and range answers, and spot checks of the generated files.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "uniclass_queries.h"
#include "unicode/uniclass.h"
#include "unicode_test_files.h"

using fennimar::CLASS_LETTER;
using fennimar::CLASS_LOWER;
using fennimar::CLASS_NUMBER;
using fennimar::CLASS_SPACE;
using fennimar::CLASS_UPPER;
using fennimar::class_bits;
using fennimar::is_class;
using fennimar::load_uniclass;
using fennimar::load_uniclass_o200k;
using fennimar_test::WordFile;
using fennimar_test::words;

namespace {

using W = std::vector<uint32_t>;

// Loads the file with the chosen loader; returns "" on success, else the message.
std::string load_error(const char* path, bool five) {
    try {
        // The two loaders fill different table types, so the choice is made by a branch and the
        // result is dropped; only the outcome matters here.
        if (five) load_uniclass_o200k(path);
        else load_uniclass(path);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// `count` ranges of single code points 0, 2, 4, ... as one section.
W many_ranges(uint32_t count) {
    W w{count};
    // many_ranges(2) gives {2, 0, 0, 2, 2}. The step of 2 keeps the ranges ascending and apart,
    // and even 100001 of them end at 200000, below 0x10FFFF, so the count is the only possible
    // reason for a rejection.
    for (uint32_t i = 0; i < count; ++i) w.insert(w.end(), {2 * i, 2 * i});
    return w;
}

// One file is given to both loaders, with an expected outcome for each. The three-class loader
// stops after three sections and treats whatever follows as trailing bytes.
struct LoaderCase {
    const char* name;
    W file;
    size_t extra_bytes;
    bool ok3;  // outcome for the three-class loader
    bool ok5;  // outcome for the five-class loader
};

// The outcomes differ where the first three sections are good and a later one is missing or bad:
// {1, 5, 4} as the fourth section is rejected by the five-class loader and never examined by the
// other.
TEST(UniclassLoader, AcceptsAndRejectsFiles) {
    const W empty{0};
    const std::vector<LoaderCase> cases = {
        {"empty file", {}, 0, false, false},
        {"three empty sections", words({empty, empty, empty}), 0, true, false},
        {"five empty sections", words({empty, empty, empty, empty, empty}), 0, true, true},
        {"trailing bytes ignored", words({empty, empty, empty, empty, empty}), 7, true, true},
        {"count 100000", words({many_ranges(100000), empty, empty, empty, empty}), 0, true, true},
        {"count 100001", words({many_ranges(100001), empty, empty, empty, empty}), 0, false, false},
        {"last 0x10FFFF", words({{1, 0x10FFFF, 0x10FFFF}, empty, empty, empty, empty}), 0, true, true},
        {"last 0x110000", words({{1, 0x10FFFF, 0x110000}, empty, empty, empty, empty}), 0, false, false},
        {"first > last", words({{1, 0x42, 0x41}, empty, empty, empty, empty}), 0, false, false},
        {"record cut short", W{1, 0x41}, 0, false, false},
        {"count cut short", W{}, 3, false, false},
        {"bad range in a later section", words({empty, empty, empty, {1, 5, 4}, empty}), 0, true, false},
    };
    for (const auto& c : cases) {
        WordFile f(c.file, c.extra_bytes);
        // Both loaders use the same message, so one expected string serves the two checks.
        const std::string bad = std::string("fennimar: bad uniclass file: ") + f.path();
        EXPECT_EQ(load_error(f.path(), false), c.ok3 ? "" : bad) << c.name << " (three classes)";
        EXPECT_EQ(load_error(f.path(), true), c.ok5 ? "" : bad) << c.name << " (five classes)";
    }
}

TEST(UniclassLoader, MissingFileNamesThePath) {
    for (bool five : {false, true})
        EXPECT_EQ(load_error("/nonexistent/uniclass.bin", five),
                  "fennimar: cannot open uniclass file: /nonexistent/uniclass.bin");
}

TEST(UniclassLoader, RangeAcrossFfffFillsBitmapAndRangeList) {
    const W empty{0};
    // Section k of the file holds class k. Class 0 gets a range that crosses the end of the
    // bitmap, and class 2 gets one range inside the bitmap and one at the very top of the code
    // space.
    WordFile f(words({{1, 0xFF00, 0x10010}, empty, {2, 0x20, 0x20, 0x10FFFF, 0x10FFFF}, empty, empty}));
    const auto t = load_uniclass_o200k(f.path());
    // One byte for each code point 0..0xFFFF, with one bit per class. It is an ASSERT because
    // t.bmp is indexed directly below.
    ASSERT_EQ(t.bmp.size(), 65536u);
    // The last argument is a class index, not a CLASS_* mask: index 2 stands for the bit 1 << 2,
    // which is CLASS_SPACE. 0xFFFF is answered at the end of the bitmap and 0x10000 just beyond
    // it, so the pair checks the seam.
    EXPECT_TRUE(is_class(t, 0xFF00, 0));
    EXPECT_TRUE(is_class(t, 0xFFFF, 0));
    EXPECT_FALSE(is_class(t, 0xFEFF, 0));
    EXPECT_TRUE(is_class(t, 0x10000, 0));
    EXPECT_TRUE(is_class(t, 0x10010, 0));
    EXPECT_FALSE(is_class(t, 0x10011, 0));
    EXPECT_TRUE(is_class(t, 0x10FFFF, 2));
    EXPECT_FALSE(is_class(t, 0x110000, 2));  // malformed input can decode beyond U+10FFFF
    // Exact equality also shows that no other class bit was set for the space.
    EXPECT_EQ(t.bmp[0x20], CLASS_SPACE);
    EXPECT_EQ(t.range_first[0], W{0xFF00});  // ranges stored as read
    // Unlike the high ranges of the NFC table, these are not cut at 0x10000, so the lists can
    // answer for code points inside the bitmap as well.
    EXPECT_EQ(t.range_last[0], W{0x10010});

    // The same range through the three-class loader, this time queried with class_bits, which
    // returns the whole mask instead of one class.
    WordFile f3(words({{1, 0xFF00, 0x10010}, empty, empty}));
    const auto t3 = load_uniclass(f3.path());
    EXPECT_EQ(class_bits(t3, 0xFFFF), CLASS_LETTER);
    EXPECT_EQ(class_bits(t3, 0x10005), CLASS_LETTER);
    EXPECT_EQ(class_bits(t3, 0x10011), 0);
}

TEST(UniclassLoader, InRangesBinarySearch) {
    // Two parallel lists, ascending and without overlap, as a binary search needs. Both ends are
    // inclusive: 20..20 is a range of one code point, and 13 falls in the gap after 10..12.
    const W first{10, 20, 30, 0x20000}, last{12, 20, 35, 0x2FFFF};
    const std::vector<std::pair<uint32_t, bool>> cases = {
        {9, false}, {10, true}, {12, true}, {13, false}, {20, true}, {21, false},
        {30, true}, {35, true}, {36, false}, {0x20000, true}, {0x2FFFF, true}, {0x30000, false}};
    for (auto [c, want] : cases) EXPECT_EQ(fennimar::in_ranges(first, last, c), want) << c;
    // With no ranges the answer is false, so the search must not read an element before it checks
    // the size.
    EXPECT_FALSE(fennimar::in_ranges({}, {}, 5));
}

// ---------------------------------------------------------------- generated files

TEST(UniclassGenerated, FiveClassSpotChecks) {
    const auto t = load_uniclass_o200k(fennimar_test::generated_table("uniclass_o200k.bin").c_str());
    struct Case {
        uint32_t c;
        // The exact mask expected, so an extra bit fails the case just as a missing one does.
        uint8_t bits;
        const char* what;
    };
    // CLASS_UPPER and CLASS_LOWER are wider than their names. Letters without case, such as
    // U+4E00, carry both, and so do combining marks, which lack CLASS_LETTER. Code must not take
    // CLASS_UPPER alone as proof of a capital letter.
    const std::vector<Case> cases = {
        {'A', CLASS_LETTER | CLASS_UPPER, "ASCII upper"},
        {'z', CLASS_LETTER | CLASS_LOWER, "ASCII lower"},
        {'7', CLASS_NUMBER, "ASCII digit"},
        {'\t', CLASS_SPACE, "tab"},
        {'_', 0, "underscore"},
        {0x0301, CLASS_UPPER | CLASS_LOWER, "combining acute: a mark, not a letter"},
        {0x00A0, CLASS_SPACE, "no-break space"},
        {0x00B2, CLASS_NUMBER, "superscript two"},
        {0x01C5, CLASS_LETTER | CLASS_UPPER, "titlecase Dz"},
        {0x02B0, CLASS_LETTER | CLASS_UPPER | CLASS_LOWER, "modifier letter (Lm)"},
        {0x4E00, CLASS_LETTER | CLASS_UPPER | CLASS_LOWER, "CJK ideograph (Lo)"},
        {0x3000, CLASS_SPACE, "ideographic space"},
        {0x200B, 0, "zero width space is not White_Space"},
        {0x001C, 0, "file separator is not White_Space"},
        {0x1D400, CLASS_LETTER | CLASS_UPPER, "mathematical bold capital A"},
        {0x1D41A, CLASS_LETTER | CLASS_LOWER, "mathematical bold small a"},
        {0x1D7CE, CLASS_NUMBER, "mathematical bold digit zero"},
        {0x20000, CLASS_LETTER | CLASS_UPPER | CLASS_LOWER, "CJK extension B"},
        {0xE0100, CLASS_UPPER | CLASS_LOWER, "variation selector 17 (Mn)"},
        {0x1F600, 0, "emoji"},
        {0x10FFFF, 0, "noncharacter"},
    };
    for (const auto& c : cases) EXPECT_EQ(class_bits(t, c.c), c.bits) << c.what;
}

TEST(UniclassGenerated, ThreeClassFileIsTheFirstThreeClasses) {
    const auto t3 = load_uniclass(fennimar_test::generated_table("uniclass.bin").c_str());
    const auto t5 = load_uniclass_o200k(fennimar_test::generated_table("uniclass_o200k.bin").c_str());
    // Covers all 0x110000 code points. Masking with 0x07 keeps classes 0 to 2 and drops the two
    // that only the larger file has.
    for (uint32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(class_bits(t3, c), class_bits(t5, c) & 0x07) << std::hex << c;
    // Looks at the stored bytes themselves rather than at class_bits, so stray high bits in the
    // bitmap are found too.
    for (uint32_t c = 0; c <= 0xFFFF; ++c) ASSERT_EQ(t3.bmp[c] & ~0x07, 0) << std::hex << c;
}

// The bitmap and the range lists must give the same answer for the BMP.
TEST(UniclassGenerated, BitmapAgreesWithRanges) {
    const auto t = load_uniclass_o200k(fennimar_test::generated_table("uniclass_o200k.bin").c_str());
    for (uint32_t c = 0; c <= 0xFFFF; ++c)
        for (int k = 0; k < 5; ++k)
            ASSERT_EQ((t.bmp[c] >> k) & 1, fennimar::in_ranges(t.range_first[k], t.range_last[k], c) ? 1 : 0)
                << std::hex << c << " class " << k;
}

}  // namespace
