// NFC table loader and normalizer. The conformance run over Unicode's own
// NormalizationTest.txt and the random comparison with a reference normalizer
// are in tests/python/unicode/test_unicode_nfc.py; here are the loader's checks and
// the cases that show each step of the algorithm.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "unicode/nfc.h"
#include "unicode_test_files.h"

using fennimar::load_nfc_table;
using fennimar::NfcTable;
using fennimar::nfc_normalize;
using fennimar::nfc_quick_check;
using fennimar_test::WordFile;
using fennimar_test::words;

namespace {

using W = std::vector<uint32_t>;

// Returns the loader's message, or "" when it returns normally, so a single comparison covers both
// outcomes. Only std::runtime_error is turned into text; an exception of another type leaves the
// helper and fails the test. The loaded table itself is dropped.
std::string load_error(const char* path) {
    try {
        load_nfc_table(path);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// A section of `count` records of `width` words each, counting up from 1.
W section(uint32_t count, uint32_t width) {
    // The braces make a vector of one word holding count; parentheses would make count zero words
    // instead. section(2, 3) gives {2, 1, 1, 1, 2, 2, 2}.
    W w{count};
    // The words of a record are equal, so a two-word range has first == last and passes the order
    // check. The largest value used here, 100001, is also far below 0x10FFFF, which leaves the
    // count as the only thing that can be wrong.
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t k = 0; k < width; ++k) w.push_back(i + 1);
    return w;
}

// A decomposition section of `count` one-code-point records.
W decompositions(uint32_t count) {
    W w{count};
    // Each record is a key, a length and that many values, so decompositions(1) is {1, 0x100, 1,
    // 0x41}. section() cannot build these, since its second word would act as a length that grows
    // past the accepted maximum of 8.
    for (uint32_t i = 0; i < count; ++i) w.insert(w.end(), {i + 0x100, 1, 0x41});
    return w;
}

// An empty section is still one word, its count of 0. Leaving the word out is an error, as the
// case with three sections shows.
const W kEmpty{0};

// The sections stand in file order: unstable ranges, combining classes, decompositions,
// compositions. A case that goes over a limit still supplies all the records it announces, so the
// rejection comes from the limit and not from a short file.
TEST(NfcLoader, AcceptsAndRejectsFiles) {
    struct Case {
        const char* name;
        W file;
        // Bytes added after the words. With all four sections present they are ignored; after
        // three sections, 2 bytes leave the fourth count half written.
        size_t extra_bytes;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"empty file", {}, 0, false},
        {"four empty sections", words({kEmpty, kEmpty, kEmpty, kEmpty}), 0, true},
        {"trailing bytes ignored", words({kEmpty, kEmpty, kEmpty, kEmpty}), 5, true},
        {"three sections only", words({kEmpty, kEmpty, kEmpty}), 0, false},
        {"count cut short", words({kEmpty, kEmpty, kEmpty}), 2, false},
        {"unstable count 100000", words({section(100000, 2), kEmpty, kEmpty, kEmpty}), 0, true},
        {"unstable count 100001", words({section(100001, 2), kEmpty, kEmpty, kEmpty}), 0, false},
        {"ccc count 100001", words({kEmpty, section(100001, 2), kEmpty, kEmpty}), 0, false},
        {"decomp count 100000", words({kEmpty, kEmpty, decompositions(100000), kEmpty}), 0, true},
        {"decomp count 100001", words({kEmpty, kEmpty, decompositions(100001), kEmpty}), 0, false},
        {"comp count 100000", words({kEmpty, kEmpty, kEmpty, section(100000, 3)}), 0, true},
        {"comp count 100001", words({kEmpty, kEmpty, kEmpty, section(100001, 3)}), 0, false},
        {"range last 0x10FFFF", words({{1, 0x300, 0x10FFFF}, kEmpty, kEmpty, kEmpty}), 0, true},
        {"range last 0x110000", words({{1, 0x300, 0x110000}, kEmpty, kEmpty, kEmpty}), 0, false},
        {"range first > last", words({{1, 0x301, 0x300}, kEmpty, kEmpty, kEmpty}), 0, false},
        {"range cut short", W{1, 0x300}, 0, false},
        {"ccc record cut short", words({kEmpty, {1, 0x300}}), 0, false},
        {"decomposition length 0", words({kEmpty, kEmpty, {1, 0xC0, 0}, kEmpty}), 0, false},
        {"decomposition length 8", words({kEmpty, kEmpty, {1, 0xC0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, kEmpty}), 0,
         true},
        {"decomposition length 9",
         words({kEmpty, kEmpty, {1, 0xC0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kEmpty}), 0, false},
        {"decomposition cut short", words({kEmpty, kEmpty, {1, 0xC0, 2, 0x41}}), 0, false},
        {"composition cut short", words({kEmpty, kEmpty, kEmpty, {1, 0x41, 0x300}}), 0, false},
    };
    for (const auto& c : cases) {
        WordFile f(c.file, c.extra_bytes);
        // Every format error gives this one message, so the case name is what tells which check
        // went wrong.
        EXPECT_EQ(load_error(f.path()), c.ok ? "" : std::string("fennimar: bad nfc table: ") + f.path())
            << c.name;
    }
    // A file that cannot be opened has a message of its own, distinct from the one for bad
    // contents.
    EXPECT_EQ(load_error("/nonexistent/nfc.bin"), "fennimar: cannot open nfc table: /nonexistent/nfc.bin");
}

// Each section of the sample holds a value that shows how it is stored: a range that crosses
// 0xFFFF, a class wider than one byte, decompositions of two different lengths, and a composition
// pair.
TEST(NfcLoader, BuildsTheLookupVectors) {
    WordFile f(words({
        {3, 0x300, 0x301, 0xFF00, 0x10010, 0x20000, 0x20005},   // unstable ranges
        {2, 0x300, 0x1E6, 0x301, 230},                          // classes: only the low byte is kept
        {2, 0xC0, 2, 0x41, 0x300, 0x212B, 1, 0xC5},             // decompositions
        {1, 0x41, 0x300, 0xC0},                                 // compositions
    }));
    const NfcTable t = load_nfc_table(f.path());
    // 8192 bytes of 8 bits give one bit for each code point 0..0xFFFF. This is an ASSERT because
    // the lambda below indexes the bitmap without a bounds check.
    ASSERT_EQ(t.qc_bitmap.size(), 8192u);
    // Bit c & 7 of byte c >> 3: 0x301 is bit 1 of byte 0x60. Valid only for c up to 0xFFFF.
    auto bit = [&](uint32_t c) { return (t.qc_bitmap[c >> 3] >> (c & 7)) & 1; };
    // The neighbours on both sides are checked as well, which shows that first and last are both
    // inclusive and that nothing outside the range is set.
    EXPECT_EQ(bit(0x2FF), 0);
    EXPECT_EQ(bit(0x300), 1);
    EXPECT_EQ(bit(0x301), 1);
    EXPECT_EQ(bit(0x302), 0);
    EXPECT_EQ(bit(0xFF00), 1);
    EXPECT_EQ(bit(0xFFFF), 1);
    // The range 0xFF00..0x10010 is split at the end of the bitmap: the part up to 0xFFFF becomes
    // bits, and the rest is listed from 0x10000. The range at 0x20000 lies wholly above the bitmap
    // and is listed as it was read.
    EXPECT_EQ(t.qc_high_first, (W{0x10000, 0x20000}));
    EXPECT_EQ(t.qc_high_last, (W{0x10010, 0x20005}));
    EXPECT_EQ(t.ccc_keys, (W{0x300, 0x301}));
    // 0x1E6 & 0xFF is 0xE6, which is also 230, so both entries hold the same number.
    EXPECT_EQ(t.ccc_values, (std::vector<uint8_t>{0xE6, 230}));
    EXPECT_EQ(t.decomp_keys, (W{0xC0, 0x212B}));
    // There is one offset more than there are keys, so entry i owns the values from offsets[i] up
    // to but not including offsets[i + 1]. For 0x212B, i is 1 and the slice 2..3 holds just 0xC5.
    EXPECT_EQ(t.decomp_offsets, (W{0, 2, 3}));
    EXPECT_EQ(t.decomp_values, (W{0x41, 0x300, 0xC5}));
    // A pair is packed with the first code point above the low 21 bits and the second within them.
    // 21 bits hold any value up to 0x10FFFF, so two pairs cannot share a key. The cast must come
    // before the shift, because a first code point of 0x800 or more would overflow 32 bits.
    EXPECT_EQ(t.comp_keys, (std::vector<uint64_t>{(uint64_t(0x41) << 21) | 0x300}));
    EXPECT_EQ(t.comp_values, (W{0xC0}));
}

// ---------------------------------------------------------------- normalizer

class NfcGenerated : public ::testing::Test {
protected:
    // The framework calls this once before the first test of the suite, so the generated file is
    // read a single time and all the tests share the table. They must not modify it.
    static void SetUpTestSuite() {
        table_ = new NfcTable(load_nfc_table(fennimar_test::generated_table("nfc.bin").c_str()));
    }
    static void TearDownTestSuite() {
        delete table_;
        table_ = nullptr;
    }
    static std::string normalize(const std::string& s) {
        std::string out = "prefix:";  // the normalizer appends and never clears
        nfc_normalize(*table_, s.data(), s.size(), out);
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a string. 7 is the length of "prefix:".
        EXPECT_EQ(out.compare(0, 7, "prefix:"), 0);
        return out.substr(7);
    }
    static bool quick(const std::string& s) { return nfc_quick_check(*table_, s.data(), s.size()); }
    static NfcTable* table_;
};
// Stays null until SetUpTestSuite runs, so the helpers above can be used only inside tests of this
// fixture.
NfcTable* NfcGenerated::table_ = nullptr;

// The strings are built from literals and end at the first NUL, so a case with a NUL byte would
// need an explicit length.
struct NormCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST_F(NfcGenerated, NormalizesEdgeCases) {
    // Some literals are split, as in "\x81" "e", because a hex escape takes in every hex digit
    // that follows and would swallow the e. As an example of repeated composition, A + U+030A
    // gives U+00C5, which then takes U+0301 and becomes U+01FA, the bytes C7 BA.
    const std::vector<NormCase> cases = {
        {"e + acute composes", "e\xCC\x81", "\xC3\xA9"},
        {"mark with no starter stays", "\xCC\x81" "e", "\xCC\x81" "e"},
        {"singleton: Angstrom sign", "\xE2\x84\xAB", "\xC3\x85"},
        {"singleton after a starter", "A\xE2\x84\xAB", "A\xC3\x85"},
        {"A ring acute composes twice", "A\xCC\x8A\xCC\x81", "\xC7\xBA"},
        {"reorder 220 before 230, acute combines across", "a\xCC\x96\xCC\x81", "\xC3\xA1\xCC\x96"},
        {"reorder with no starter", "\xCC\x81\xCC\x96", "\xCC\x96\xCC\x81"},
        {"second mark of the same class is blocked", "a\xCC\x81\xCC\x81", "\xC3\xA1\xCC\x81"},
        {"Hangul L V T", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xEA\xB0\x81"},
        {"Hangul LV + T", "\xEA\xB0\x80\xE1\x86\xA8", "\xEA\xB0\x81"},
        {"Hangul LVT + T does not compose", "\xEA\xB0\x81\xE1\x86\xA8", "\xEA\xB0\x81\xE1\x86\xA8"},
        {"two starters compose (Oriya O)", "\xE0\xAD\x87\xE0\xAC\xBE", "\xE0\xAD\x8B"},
        {"composition exclusion decomposes", "\xE0\xA5\x98", "\xE0\xA4\x95\xE0\xA4\xBC"},
        {"supplementary exclusion: musical half note", "\xF0\x9D\x85\x9E",
         "\xF0\x9D\x85\x97\xF0\x9D\x85\xA5"},
        {"decomposition that combines backward (Kirat Rai AI)", "\xF0\x96\xB5\xA7\xF0\x96\xB5\xA8",
         "\xF0\x96\xB5\xA8\xF0\x96\xB5\xA7"},
        {"text around segments is copied", "xy e\xCC\x81 z \xE4\xB8\x80o\xCC\x88!", "xy \xC3\xA9 z \xE4\xB8\x80\xC3\xB6!"},
        {"stray byte before a mark is kept", "\x81\xCC\x81", "\x81\xCC\x81"},
        {"truncated mark at the end", "e\xCC\x81\xCC", "\xC3\xA9\xCC"},
        {"truncated three-byte sequence", "e\xE2\x84", "e\xE2\x84"},
        // Malformed sequences are raw bytes: a rewritten segment never changes them.
        {"malformed pair inside a segment is kept", "\xC3\xC3\xCC\x81", "\xC3\xC3\xCC\x81"},
        {"overlong A does not compose", "\xC1\x81\xCC\x8A", "\xC1\x81\xCC\x8A"},
        {"lead byte before ASCII stays", "\xD6#\xCC\x81", "\xD6#\xCC\x81"},
        {"malformed bytes outside segments are copied", "\xC1\x81\xFF\xC3\xC3", "\xC1\x81\xFF\xC3\xC3"},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.name;
}

// True means that the text needs the normalizer, not that it will change. Maybe code points count
// as unstable on their own: the lone U+11127 below is reported although nothing stands before it
// to combine with.
TEST_F(NfcGenerated, QuickCheck) {
    struct Case {
        const char* name;
        std::string in;
        bool unstable;
    };
    // Long enough to put the unstable code point well into the text, after 17 and after 40 ASCII
    // bytes, where a scan that stopped early would miss it.
    const std::string ascii(40, 'a');
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"ASCII", ascii, false},
        {"precomposed letters", "caf\xC3\xA9 na\xC3\xAFve", false},
        {"CJK ideographs", "\xE4\xB8\x80\xE4\xBA\x8C", false},
        {"stray bytes", "\x81\xFF\xC3", false},
        {"combining acute", "e\xCC\x81", true},
        {"unstable after 17 ASCII bytes", ascii.substr(0, 17) + "\xCC\x81", true},
        {"unstable as the very last code point", ascii + "\xE2\x84\xAB", true},
        {"Hangul trailing consonant (Maybe)", "\xEA\xB0\x80\xE1\x86\xA8", true},
        {"supplementary Maybe (Chakma vowel sign AU-length)", "\xF0\x91\x84\xA7", true},
        {"CJK compatibility ideograph", "\xF0\xAF\xA0\x80", true},
        {"beyond U+10FFFF from malformed bytes", "\xF7\xBF\xBF\xBF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(quick(c.in), c.unstable) << c.name;
}

// Text the quick check passes must come out of the normalizer unchanged.
TEST_F(NfcGenerated, StableTextIsUnchanged) {
    // The tail is a whole Hangul syllable, EA B0 81, followed by the stray bytes 81 and FE, so
    // malformed bytes are covered by the rule too.
    const std::string text =
        "The quick brown fox \xE2\x80\x94 \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xD0\x9F\xD1\x80\xD0\xB8 "
        "\xF0\x9F\x98\x80 \xEA\xB0\x81\x81\xFE";
    // The rule applies only to text that passes the quick check; without this precondition the
    // comparison below would prove nothing about it.
    ASSERT_FALSE(quick(text));
    EXPECT_EQ(normalize(text), text);
}

// Random bytes, biased towards lead bytes, continuation bytes and marks: the
// normalizer must stay inside the text and leave quick-checked text alone.
TEST_F(NfcGenerated, RandomBytesNeverFail) {
    // Lone lead bytes are mixed with whole sequences, so joining pieces yields cut-off sequences,
    // accidental pairs and valid text alike.
    const std::string pieces[] = {"a", "e", "\x81", "\xC3", "\xCC", "\xE1", "\xF0", "\xFF", "\xCC\x81",
                                  "\xCC\x96", "\xE1\x84\x80", "\xE1\x85\xA1", "\xE1\x86\xA8",
                                  "\xEA\xB0\x80", "\xF0\x96\xB5\xA7", "\xE2\x84\xAB"};
    // A fixed seed makes every run produce the same texts. The xorshift steps below need a state
    // other than zero, since zero would map to itself for ever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        // 0 to 11 pieces, so the empty text occurs as well.
        const int n = static_cast<int>(next() % 12);
        for (int k = 0; k < n; ++k) text += pieces[next() % (sizeof(pieces) / sizeof(pieces[0]))];
        // The normalizer runs on every text. For an unstable one there is no expected result, and
        // only the prefix check inside normalize() applies.
        const std::string out = normalize(text);
        if (!quick(text)) {
            // ASSERT ends the test at the first mismatch instead of repeating the failure over
            // thousands of rounds.
            ASSERT_EQ(out, text);
        }
    }
}

}  // namespace
